// Registry values: what RegSetValueExA stores, how RegQueryValueExA and RegGetValueA hand it
// back, byte for byte.
#include <cstring>

#include "tests/conformance/ConformanceSupport.h"

namespace conformance {
namespace {

using ConformanceRegistryValues = ConformanceTest;

// Reads `name` back with RegQueryValueExA: the size query, then an exact-size buffer that must
// receive the bytes and nothing past them. Reported at the caller's line.
void ExpectStored(const char* file, int line, HKEY key, const char* name, DWORD type,
                  const std::vector<BYTE>& bytes) {
  ::testing::ScopedTrace trace(file, line, std::string("value ") + name);
  DWORD gotType = kUntouched;
  DWORD size = kUntouched;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, name, NULL, &gotType, NULL, &size));
  EXPECT_EQ(type, gotType);
  ASSERT_EQ(bytes.size(), size);

  CanaryBuffer buffer(size);
  DWORD got = size;
  gotType = kUntouched;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, name, NULL, &gotType, buffer.data(), &got));
  EXPECT_EQ(type, gotType);
  EXPECT_EQ(bytes.size(), got);
  EXPECT_EQ(bytes, buffer.Head(bytes.size()));
  EXPECT_TRUE(buffer.UntouchedFrom(bytes.size())) << "written past the value";
}
#define EXPECT_STORED(key, name, type, bytes) ExpectStored(__FILE__, __LINE__, key, name, type, bytes)

struct StoreCase {
  const char* label;
  DWORD type;
  std::vector<BYTE> memory;  // what the data pointer points at
  DWORD size;                // cbData passed: may stop short of `memory`
  std::vector<BYTE> stored;  // what reads back
};

class ConformanceStoredBytes : public ConformanceTest, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(ConformanceStoredBytes, ReadBackExactly) {
  const StoreCase& c = GetParam();
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(Key(), "Value", 0, c.type, c.memory.data(), c.size));
  EXPECT_STORED(Key(), "Value", c.type, c.stored);
}

INSTANTIATE_TEST_SUITE_P(
    Types, ConformanceStoredBytes,
    ::testing::Values(
        StoreCase{"SzWithNul", REG_SZ, Bytes("abc", 4), 4, Bytes("abc", 4)},
        // A size without the NUL, and what follows is not a NUL: stored without one.
        StoreCase{"SzWithoutNul", REG_SZ, Bytes("abcX", 4), 3, Bytes("abc", 3)},
        // A size that stops just short of a NUL: Windows counts the NUL in.
        StoreCase{"SzSizeJustShortOfNul", REG_SZ, Bytes("abc", 4), 3, Bytes("abc", 4)},
        StoreCase{"SzEmptyZeroSize", REG_SZ, Bytes("", 1), 0, {}},
        StoreCase{"SzEmbeddedNuls", REG_SZ, Bytes("a\0b\0\0c", 7), 7, Bytes("a\0b\0\0c", 7)},
        StoreCase{"ExpandSzKeptUnexpanded", REG_EXPAND_SZ, Bytes("%SystemRoot%\\x", 15), 15,
                  Bytes("%SystemRoot%\\x", 15)},
        StoreCase{"MultiSz", REG_MULTI_SZ, Bytes("one\0two\0", 9), 9, Bytes("one\0two\0", 9)},
        StoreCase{"Dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}, 4, {0x78, 0x56, 0x34, 0x12}},
        StoreCase{"Qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
        StoreCase{"BinaryWithZerosAndCanaryBytes", REG_BINARY, {0x00, 0xCC, 0x00, 0xFF}, 4,
                  {0x00, 0xCC, 0x00, 0xFF}},
        // Only strings gain a NUL that follows them.
        StoreCase{"BinaryShortOfNulStaysShort", REG_BINARY, {0x01, 0x02, 0x00}, 2, {0x01, 0x02}},
        StoreCase{"BinaryEmpty", REG_BINARY, {0x00}, 0, {}}),
    [](const ::testing::TestParamInfo<StoreCase>& info) { return std::string(info.param.label); });

TEST_F(ConformanceRegistryValues, OverwriteReplacesTypeAndSize) {
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(Key(), "V", 0, REG_SZ, reinterpret_cast<const BYTE*>("a long text"), 12));
  const BYTE dword[4] = {1, 0, 0, 0};
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(Key(), "V", 0, REG_DWORD, dword, 4));
  EXPECT_STORED(Key(), "V", REG_DWORD, std::vector<BYTE>(dword, dword + 4));
}

TEST_F(ConformanceRegistryValues, NamesIgnoreCaseAndNullIsTheDefaultValue) {
  const BYTE one[4] = {1, 0, 0, 0};
  const BYTE two[4] = {2, 0, 0, 0};
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(Key(), "MixedCase", 0, REG_DWORD, one, 4));
  EXPECT_STORED(Key(), "MIXEDCASE", REG_DWORD, std::vector<BYTE>(one, one + 4));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(Key(), "mixedcase", 0, REG_DWORD, two, 4));
  EXPECT_STORED(Key(), "MixedCase", REG_DWORD, std::vector<BYTE>(two, two + 4));

  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(Key(), NULL, 0, REG_DWORD, one, 4));
  EXPECT_STORED(Key(), "", REG_DWORD, std::vector<BYTE>(one, one + 4));
}

TEST_F(ConformanceRegistryValues, QueryTerminatesAStringWithoutNulWhenThereIsRoom) {
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(Key(), "V", 0, REG_SZ, reinterpret_cast<const BYTE*>("abcX"), 3));
  CanaryBuffer buffer(8);
  DWORD size = buffer.size();
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(Key(), "V", NULL, NULL, buffer.data(), &size));
  EXPECT_EQ(3u, size) << "the added NUL is not counted";
  EXPECT_EQ(Bytes("abc", 4), buffer.Head(4));
  EXPECT_TRUE(buffer.UntouchedFrom(4));
}

TEST_F(ConformanceRegistryValues, TooSmallBufferGetsMoreDataTheNeededSizeAndIsLeftAlone) {
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(Key(), "V", 0, REG_SZ, reinterpret_cast<const BYTE*>("hello"), 6));
  for (DWORD given : {1u, 5u}) {
    SCOPED_TRACE(given);
    CanaryBuffer buffer(given);
    DWORD size = given;
    DWORD type = kUntouched;
    EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExA(Key(), "V", NULL, &type, buffer.data(), &size));
    EXPECT_EQ(6u, size);
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
    EXPECT_TRUE(buffer.UntouchedFrom(0));
  }
}

TEST_F(ConformanceRegistryValues, MissingValue) {
  DWORD size = 123;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(Key(), "Missing", NULL, NULL, NULL, &size));
  EXPECT_EQ(0u, size) << "a size query of a missing value reports 0";

  CanaryBuffer buffer(8);
  size = buffer.size();
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(Key(), "Missing", NULL, NULL, buffer.data(), &size));
  EXPECT_EQ(8u, size) << "with a buffer the size is left alone";
  EXPECT_TRUE(buffer.UntouchedFrom(0));

  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueA(Key(), "Missing"));
}

TEST_F(ConformanceRegistryValues, DeleteValue) {
  const BYTE one[4] = {1, 0, 0, 0};
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(Key(), "V", 0, REG_DWORD, one, 4));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueA(Key(), "v"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(Key(), "V", NULL, NULL, NULL, NULL));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueA(Key(), "V"));
}

TEST_F(ConformanceRegistryValues, RegFunctionsLeaveTheLastErrorAlone) {
  HKEY opened = reinterpret_cast<HKEY>(1);
  SetLastError(kUntouched);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(Key(), "Missing", NULL, NULL, NULL, NULL));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(Key(), "Missing", 0, KEY_READ, &opened));
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(NULL));
  EXPECT_LAST_ERROR(kUntouched);
}

// ---------------------------------------------------------------------------------------------
// RegGetValueA
// ---------------------------------------------------------------------------------------------

class ConformanceGetValue : public ConformanceTest {
 protected:
  void SetUp() override {
    ConformanceTest::SetUp();
    const BYTE dword[4] = {0x78, 0x56, 0x34, 0x12};
    const BYTE eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(Key(), "Dword", 0, REG_DWORD, dword, 4));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(Key(), "Bin4", 0, REG_BINARY, dword, 4));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(Key(), "Bin8", 0, REG_BINARY, eight, 8));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(Key(), "Qword", 0, REG_QWORD, eight, 8));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(Key(), "Text", 0, REG_SZ, reinterpret_cast<const BYTE*>("text"), 5));
    // Stored without its NUL.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(Key(), "Bare", 0, REG_SZ, reinterpret_cast<const BYTE*>("abcX"), 3));
  }
};

struct FilterCase {
  const char* value;
  DWORD flags;
  LSTATUS result;
  DWORD type;
  std::vector<BYTE> bytes;
};

class ConformanceTypeFilter : public ConformanceGetValue, public ::testing::WithParamInterface<FilterCase> {};

// A refused type still reports its type and size and hands the data back; only the result says
// no.
TEST_P(ConformanceTypeFilter, ResultTypeAndData) {
  const FilterCase& c = GetParam();
  CanaryBuffer buffer(16);
  DWORD size = buffer.size();
  DWORD type = kUntouched;
  EXPECT_EQ(c.result, RegGetValueA(Key(), NULL, c.value, c.flags, &type, buffer.data(), &size));
  EXPECT_EQ(c.type, type);
  EXPECT_EQ(c.bytes.size(), size);
  EXPECT_EQ(c.bytes, buffer.Head(c.bytes.size()));
  EXPECT_TRUE(buffer.UntouchedFrom(c.bytes.size()));
}

const std::vector<BYTE> kDword = {0x78, 0x56, 0x34, 0x12};
const std::vector<BYTE> kEight = {1, 2, 3, 4, 5, 6, 7, 8};

INSTANTIATE_TEST_SUITE_P(
    Flags, ConformanceTypeFilter,
    ::testing::Values(FilterCase{"Dword", RRF_RT_REG_DWORD, ERROR_SUCCESS, REG_DWORD, kDword},
                      FilterCase{"Dword", RRF_RT_DWORD, ERROR_SUCCESS, REG_DWORD, kDword},
                      FilterCase{"Dword", RRF_RT_ANY, ERROR_SUCCESS, REG_DWORD, kDword},
                      FilterCase{"Dword", RRF_RT_REG_BINARY, ERROR_UNSUPPORTED_TYPE, REG_DWORD, kDword},
                      FilterCase{"Dword", RRF_RT_REG_SZ, ERROR_UNSUPPORTED_TYPE, REG_DWORD, kDword},
                      FilterCase{"Bin4", RRF_RT_DWORD, ERROR_SUCCESS, REG_BINARY, kDword},
                      FilterCase{"Bin8", RRF_RT_DWORD, ERROR_DATATYPE_MISMATCH, REG_BINARY, kEight},
                      FilterCase{"Bin8", RRF_RT_QWORD, ERROR_SUCCESS, REG_BINARY, kEight},
                      FilterCase{"Bin8", RRF_RT_REG_BINARY, ERROR_SUCCESS, REG_BINARY, kEight},
                      FilterCase{"Bin8", RRF_RT_ANY, ERROR_SUCCESS, REG_BINARY, kEight},
                      FilterCase{"Qword", RRF_RT_QWORD, ERROR_SUCCESS, REG_QWORD, kEight},
                      FilterCase{"Qword", RRF_RT_DWORD, ERROR_UNSUPPORTED_TYPE, REG_QWORD, kEight},
                      FilterCase{"Text", RRF_RT_REG_SZ, ERROR_SUCCESS, REG_SZ, Bytes("text", 5)},
                      FilterCase{"Text", RRF_RT_REG_DWORD, ERROR_UNSUPPORTED_TYPE, REG_SZ, Bytes("text", 5)},
                      FilterCase{"Text", RRF_RT_REG_MULTI_SZ, ERROR_UNSUPPORTED_TYPE, REG_SZ, Bytes("text", 5)}));

TEST_F(ConformanceGetValue, AddsTheMissingNulAndCountsIt) {
  WINE_DIFFERS("it hands the string out as stored");
  DWORD size = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegGetValueA(Key(), NULL, "Bare", RRF_RT_REG_SZ, NULL, NULL, &size));
  EXPECT_EQ(4u, size);

  CanaryBuffer buffer(4);
  size = buffer.size();
  DWORD type = kUntouched;
  ASSERT_EQ(ERROR_SUCCESS, RegGetValueA(Key(), NULL, "Bare", RRF_RT_REG_SZ, &type, buffer.data(), &size));
  EXPECT_EQ(4u, size);
  EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
  EXPECT_EQ(Bytes("abc", 4), buffer.Head(4));
  EXPECT_TRUE(buffer.UntouchedFrom(4));

  // Room for the stored bytes but not for the NUL is too small.
  CanaryBuffer exact(3);
  size = exact.size();
  EXPECT_EQ(ERROR_MORE_DATA, RegGetValueA(Key(), NULL, "Bare", RRF_RT_REG_SZ, NULL, exact.data(), &size));
  EXPECT_EQ(4u, size);
  EXPECT_TRUE(exact.UntouchedFrom(3));
}

TEST_F(ConformanceGetValue, TooSmallBufferGetsMoreDataAndIsLeftAlone) {
  CanaryBuffer buffer(4);
  DWORD size = buffer.size();
  EXPECT_EQ(ERROR_MORE_DATA, RegGetValueA(Key(), NULL, "Bin8", RRF_RT_REG_BINARY, NULL, buffer.data(), &size));
  EXPECT_EQ(8u, size);
  EXPECT_TRUE(buffer.UntouchedFrom(0));
}

TEST_F(ConformanceGetValue, ZeroOnFailureClearsTheBuffer) {
  CanaryBuffer buffer(4);
  DWORD size = buffer.size();
  DWORD type = kUntouched;
  EXPECT_EQ(ERROR_UNSUPPORTED_TYPE,
            RegGetValueA(Key(), NULL, "Dword", RRF_RT_REG_SZ | RRF_ZEROONFAILURE, &type, buffer.data(), &size));
  EXPECT_EQ(std::vector<BYTE>(4, 0), buffer.Head(4));
  EXPECT_TRUE(buffer.UntouchedFrom(4));
  EXPECT_EQ(4u, size);
  EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
}

TEST_F(ConformanceGetValue, ReadsThroughASubkey) {
  HKEY sub = NULL;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(Key(), "Sub\\Deeper", 0, NULL, 0, KEY_ALL_ACCESS, NULL, &sub, NULL));
  const BYTE seven[4] = {7, 0, 0, 0};
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(sub, "V", 0, REG_DWORD, seven, 4));
  RegCloseKey(sub);

  DWORD value = 0;
  DWORD size = sizeof(value);
  EXPECT_EQ(ERROR_SUCCESS, RegGetValueA(Key(), "sub\\DEEPER", "V", RRF_RT_REG_DWORD, NULL, &value, &size));
  EXPECT_EQ(7u, value);
  EXPECT_EQ(ERROR_SUCCESS,
            RegGetValueA(HKEY_CURRENT_USER, (KeyPath() + "\\Sub\\Deeper").c_str(), "V", RRF_RT_REG_DWORD, NULL,
                         NULL, NULL));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegGetValueA(Key(), "Sub\\Missing", "V", RRF_RT_ANY, NULL, NULL, NULL));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegGetValueA(Key(), "Sub\\Deeper", "Missing", RRF_RT_ANY, NULL, NULL, NULL));
}

TEST_F(ConformanceGetValue, BufferWithoutSize) {
  DWORD value = 0;
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegGetValueA(Key(), NULL, "Dword", RRF_RT_REG_DWORD, NULL, &value, NULL));
}

TEST_F(ConformanceGetValue, ExpandableStrings) {
  static const char kText[] = "%SgConformanceUndefinedVariable%\\x";
  ASSERT_EQ(ERROR_SUCCESS,
            RegSetValueExA(Key(), "Exp", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(kText), sizeof(kText)));

  // Expanded, it is handed out as REG_SZ; an undefined variable stays as written.
  char buffer[64] = {};
  DWORD size = sizeof(buffer);
  DWORD type = kUntouched;
  ASSERT_EQ(ERROR_SUCCESS, RegGetValueA(Key(), NULL, "Exp", RRF_RT_REG_SZ, &type, buffer, &size));
  EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
  EXPECT_STREQ(kText, buffer);
  EXPECT_EQ(sizeof(kText), size);

  size = sizeof(buffer);
  ASSERT_EQ(ERROR_SUCCESS,
            RegGetValueA(Key(), NULL, "Exp", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, buffer, &size));
  EXPECT_EQ(static_cast<DWORD>(REG_EXPAND_SZ), type);

  EXPECT_EQ(ERROR_UNSUPPORTED_TYPE, RegGetValueA(Key(), NULL, "Exp", RRF_RT_REG_SZ | RRF_NOEXPAND, NULL, NULL, NULL));
}

}  // namespace
}  // namespace conformance
