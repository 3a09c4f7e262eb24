// Registry keys: creating, opening, volatility, access rights, deletion and closing.
#include "tests/conformance/ConformanceSupport.h"

namespace conformance {
namespace {

using ConformanceRegistryKeys = ConformanceTest;

const HKEY kBogusKey = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x1234));
const BYTE kOne[4] = {1, 0, 0, 0};

TEST_F(ConformanceRegistryKeys, CreateReportsNewThenExisting) {
  HKEY first = NULL, second = NULL;
  DWORD disposition = kUntouched;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExA(Key(), "Sub", 0, NULL, 0, KEY_ALL_ACCESS, NULL, &first, &disposition));
  EXPECT_EQ(static_cast<DWORD>(REG_CREATED_NEW_KEY), disposition);
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExA(Key(), "Sub", 0, NULL, 0, KEY_ALL_ACCESS, NULL, &second, &disposition));
  EXPECT_EQ(static_cast<DWORD>(REG_OPENED_EXISTING_KEY), disposition);
  EXPECT_NE(first, second) << "every open is a handle of its own";

  // Both handles name the same key.
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(first, "V", 0, REG_DWORD, kOne, 4));
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(second, "V", NULL, NULL, NULL, NULL));
  RegCloseKey(first);
  RegCloseKey(second);
}

TEST_F(ConformanceRegistryKeys, CreateMakesTheMissingIntermediateKeys) {
  HKEY deep = NULL;
  DWORD disposition = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(Key(), "A\\B\\C", 0, NULL, 0, KEY_ALL_ACCESS, NULL, &deep, &disposition));
  EXPECT_EQ(static_cast<DWORD>(REG_CREATED_NEW_KEY), disposition);
  RegCloseKey(deep);
  for (const char* path : {"A", "A\\B", "A\\B\\C"}) {
    SCOPED_TRACE(path);
    HKEY opened = NULL;
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(Key(), path, 0, KEY_READ, &opened));
    RegCloseKey(opened);
  }
}

TEST_F(ConformanceRegistryKeys, NamesIgnoreCase) {
  HKEY created = NULL, opened = NULL;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(Key(), "MixedCase\\Child", 0, NULL, 0, KEY_ALL_ACCESS, NULL, &created, NULL));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(created, "V", 0, REG_DWORD, kOne, 4));
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(Key(), "MIXEDCASE\\child", 0, KEY_READ, &opened));
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(opened, "V", NULL, NULL, NULL, NULL));
  DWORD disposition = 0;
  HKEY again = NULL;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(Key(), "mixedcase", 0, NULL, 0, KEY_READ, NULL, &again, &disposition));
  EXPECT_EQ(static_cast<DWORD>(REG_OPENED_EXISTING_KEY), disposition);
  RegCloseKey(created);
  RegCloseKey(opened);
  RegCloseKey(again);
}

TEST_F(ConformanceRegistryKeys, OpenMissingKeyFailsAndClearsTheResult) {
  HKEY opened = kBogusKey;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(Key(), "Missing", 0, KEY_READ, &opened));
  EXPECT_EQ(NULL, opened);
  opened = kBogusKey;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(HKEY_CURRENT_USER, (KeyPath() + "\\Missing\\Deeper").c_str(), 0,
                                                KEY_READ, &opened));
  EXPECT_EQ(NULL, opened);
  // Opening did not create it.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(Key(), "Missing", 0, KEY_READ, &opened));
}

TEST_F(ConformanceRegistryKeys, SubkeyPathSeparators) {
  HKEY key = NULL;
  EXPECT_EQ(ERROR_BAD_PATHNAME, RegCreateKeyExA(Key(), "\\Lead", 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL));
  EXPECT_EQ(ERROR_BAD_PATHNAME, RegOpenKeyExA(Key(), "\\Lead", 0, KEY_READ, &key));

  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(Key(), "Trail\\\\", 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL));
  RegCloseKey(key);
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(Key(), "Trail\\", 0, KEY_READ, &key));
  RegCloseKey(key);
}

TEST_F(ConformanceRegistryKeys, OpenWithEmptySubkeyGivesANewHandleToTheSameKey) {
  for (const char* sub : {static_cast<const char*>(NULL), ""}) {
    HKEY same = NULL;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(Key(), sub, 0, KEY_ALL_ACCESS, &same));
    EXPECT_NE(Key(), same);
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(same, "V", 0, REG_DWORD, kOne, 4));
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(Key(), "V", NULL, NULL, NULL, NULL));
    RegCloseKey(same);
  }
}

TEST_F(ConformanceRegistryKeys, VolatileKeysTakeOnlyVolatileChildren) {
  HKEY vol = NULL, child = kBogusKey;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(Key(), "Vol", 0, NULL, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, NULL, &vol, NULL));

  EXPECT_EQ(ERROR_CHILD_MUST_BE_VOLATILE,
            RegCreateKeyExA(vol, "Stable", 0, NULL, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, NULL, &child, NULL));
  EXPECT_EQ(NULL, child);
  // Nothing of a refused path is left behind.
  EXPECT_EQ(ERROR_CHILD_MUST_BE_VOLATILE,
            RegCreateKeyExA(Key(), "Vol\\X\\Y", 0, NULL, 0, KEY_ALL_ACCESS, NULL, &child, NULL));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(Key(), "Vol\\X", 0, KEY_READ, &child));

  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(vol, "Child", 0, NULL, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, NULL, &child, NULL));
  RegCloseKey(child);
  // An existing key is opened whatever the options say.
  DWORD disposition = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(vol, "Child", 0, NULL, 0, KEY_ALL_ACCESS, NULL, &child, &disposition));
  EXPECT_EQ(static_cast<DWORD>(REG_OPENED_EXISTING_KEY), disposition);
  RegCloseKey(child);

  // A volatile key may sit under a non-volatile one.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(Key(), "Stable\\Vol", 0, NULL, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, NULL,
                                           &child, NULL));
  RegCloseKey(child);
  RegCloseKey(vol);
}

struct AccessCase {
  const char* label;
  REGSAM sam;
  bool canQuery;
  bool canSet;
};

class ConformanceKeyAccess : public ConformanceTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(ConformanceKeyAccess, ValueOperationsFollowTheGrantedRights) {
  const AccessCase& c = GetParam();
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(Key(), "V", 0, REG_DWORD, kOne, 4));
  HKEY h = NULL;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(Key(), NULL, 0, c.sam, &h));

  const LSTATUS query = c.canQuery ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
  const LSTATUS set = c.canSet ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
  DWORD size = 0;
  EXPECT_EQ(query, RegQueryValueExA(h, "V", NULL, NULL, NULL, &size));
  EXPECT_EQ(query, RegGetValueA(h, NULL, "V", RRF_RT_ANY, NULL, NULL, &size));
  EXPECT_EQ(set, RegSetValueExA(h, "W", 0, REG_DWORD, kOne, 4));
  EXPECT_EQ(set, RegDeleteValueA(h, "V"));
  // What is done below the handle's key does not depend on its rights.
  HKEY child = NULL;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(h, "Child", 0, NULL, 0, KEY_ALL_ACCESS, NULL, &child, NULL));
  EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(child, "C", 0, REG_DWORD, kOne, 4));
  RegCloseKey(child);
  EXPECT_EQ(ERROR_SUCCESS, RegGetValueA(h, "Child", "C", RRF_RT_ANY, NULL, NULL, NULL));
  RegCloseKey(h);
}

INSTANTIATE_TEST_SUITE_P(
    Rights, ConformanceKeyAccess,
    ::testing::Values(AccessCase{"KeyRead", KEY_READ, true, false}, AccessCase{"KeyWrite", KEY_WRITE, false, true},
                      AccessCase{"QueryValueOnly", KEY_QUERY_VALUE, true, false},
                      AccessCase{"SetValueOnly", KEY_SET_VALUE, false, true},
                      AccessCase{"AllAccess", KEY_ALL_ACCESS, true, true},
                      AccessCase{"GenericRead", GENERIC_READ, true, false},
                      AccessCase{"GenericWrite", GENERIC_WRITE, false, true},
                      AccessCase{"GenericAll", GENERIC_ALL, true, true},
                      AccessCase{"ReadWithWow64Flag", KEY_READ | KEY_WOW64_64KEY, true, false},
                      AccessCase{"NotifyOnly", KEY_NOTIFY, false, false}),
    [](const ::testing::TestParamInfo<AccessCase>& info) { return std::string(info.param.label); });

TEST_F(ConformanceRegistryKeys, HandleOfADeletedKeyReportsTheDeletion) {
  HKEY doomed = NULL, other = NULL;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(Key(), "Doomed", 0, NULL, 0, KEY_ALL_ACCESS, NULL, &doomed, NULL));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(doomed, "V", 0, REG_DWORD, kOne, 4));
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(Key(), "Doomed"));

  DWORD size = sizeof(DWORD);
  DWORD value = 0;
  EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueExA(doomed, "V", NULL, NULL, reinterpret_cast<BYTE*>(&value), &size));
  EXPECT_EQ(ERROR_KEY_DELETED, RegSetValueExA(doomed, "V", 0, REG_DWORD, kOne, 4));
  EXPECT_EQ(ERROR_KEY_DELETED, RegDeleteValueA(doomed, "V"));
  EXPECT_EQ(ERROR_KEY_DELETED, RegOpenKeyExA(doomed, "Child", 0, KEY_READ, &other));
  EXPECT_EQ(ERROR_KEY_DELETED, RegCreateKeyExA(doomed, "Child", 0, NULL, 0, KEY_ALL_ACCESS, NULL, &other, NULL));
  EXPECT_EQ(ERROR_KEY_DELETED, RegFlushKey(doomed));
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(doomed));

  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(Key(), "Doomed", 0, KEY_READ, &other));
  // A key of the same name made afterwards is a new, empty key.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(Key(), "Doomed", 0, NULL, 0, KEY_ALL_ACCESS, NULL, &other, NULL));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(other, "V", NULL, NULL, NULL, NULL));
  RegCloseKey(other);
}

TEST_F(ConformanceRegistryKeys, DeleteKey) {
  HKEY h = NULL;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(Key(), "Parent\\Child", 0, NULL, 0, KEY_ALL_ACCESS, NULL, &h, NULL));
  RegCloseKey(h);

  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(Key(), "Parent")) << "a key with subkeys stays";
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(Key(), "Parent\\Child", 0, KEY_READ, &h));
  RegCloseKey(h);

  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(Key(), "PARENT\\child"));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(Key(), "Parent"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyA(Key(), "Parent"));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegDeleteKeyA(Key(), NULL));

  // An empty subkey deletes the key the handle names.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(Key(), "Self", 0, NULL, 0, KEY_ALL_ACCESS, NULL, &h, NULL));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(h, ""));
  RegCloseKey(h);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(Key(), "Self", 0, KEY_READ, &h));
}

TEST_F(ConformanceRegistryKeys, FlushAndClose) {
  HKEY h = NULL;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(Key(), NULL, 0, KEY_READ, &h));
  EXPECT_EQ(ERROR_SUCCESS, RegFlushKey(h));
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(h));
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(h)) << "closed twice";
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(NULL));
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegFlushKey(h));
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegQueryValueExA(h, "V", NULL, NULL, NULL, NULL));

  // Closing a predefined key is allowed and leaves it usable.
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(HKEY_CURRENT_USER));
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, KeyPath().c_str(), 0, KEY_READ, &h));
  RegCloseKey(h);
}

}  // namespace
}  // namespace conformance
