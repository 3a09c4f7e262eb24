// The control side of the registry: setting up and inspecting keys and values, and what a
// reboot does to volatile keys.
#include <cstring>
#include <stdexcept>

#include "platform/simwin/SimSystem.h"
#include "tests/simwin/SimwinTest.h"

namespace simwintest {
namespace {

using SimwinRegistryControl = SimwinTest;

// The control side holds the registry as it is stored; the module's calls see the 32-bit view
// on a 64-bit machine, and the one registry of a 32-bit machine, where the flags change nothing.
TEST_F(SimwinRegistryControl, TheModuleSeesTheViewOfA32BitProcess) {
  struct Case {
    const char* label;
    uint16_t architecture;
    const char* stored;  // where a key the module names "SOFTWARE\\Vendor" is kept
  } cases[] = {{"Amd64", PROCESSOR_ARCHITECTURE_AMD64, "HKLM\\SOFTWARE\\Wow6432Node\\Vendor"},
               {"Ia64", PROCESSOR_ARCHITECTURE_IA64, "HKLM\\SOFTWARE\\Wow6432Node\\Vendor"},
               {"X86", PROCESSOR_ARCHITECTURE_INTEL, "HKLM\\SOFTWARE\\Vendor"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    simwin::ResetMachine(Dir());
    simwin::OsSettings os;
    os.architecture = c.architecture;
    simwin::SetOs(os);
    HKEY key = NULL;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", 0, NULL, 0, KEY_ALL_ACCESS, NULL,
                                             &key, NULL));
    RegCloseKey(key);
    EXPECT_TRUE(simwin::RegKeyExists(c.stored));
    simwin::RegSetDword("HKLM\\SOFTWARE\\Native", "V", 64);
    DWORD value = 0, size = sizeof(value);
    const bool wow64 = c.architecture != PROCESSOR_ARCHITECTURE_INTEL;
    EXPECT_EQ(wow64 ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS,
              RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Native", "V", RRF_RT_REG_DWORD, NULL, &value, &size));
    EXPECT_EQ(ERROR_SUCCESS, RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Native", "V",
                                          RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY, NULL, &value, &size));
    EXPECT_EQ(64u, value);
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ | KEY_WOW64_64KEY, &key));
    EXPECT_EQ(ERROR_SUCCESS, RegGetValueA(key, "Native", "V", RRF_RT_REG_DWORD, NULL, &value, &size))
        << "below a key opened in the 64-bit view";
    RegCloseKey(key);
    // SYSTEM is the same key in either view.
    simwin::RegSetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\CrashControl", "CrashDumpEnabled", 7);
    EXPECT_EQ(ERROR_SUCCESS, RegGetValueA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\CrashControl",
                                          "CrashDumpEnabled", RRF_RT_REG_DWORD, NULL, &value, &size));
    // Deleting names the same view as opening.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor"));
    EXPECT_FALSE(simwin::RegKeyExists(c.stored));
  }
}

TEST_F(SimwinRegistryControl, ValuesSetHereAreWhatTheApiReads) {
  simwin::RegSetSz("HKLM\\SYSTEM\\CurrentControlSet\\Services\\Svc", "ImagePath", "C:\\svc.exe");
  simwin::RegSetDword("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Svc", "Start", 0x01020304);

  HKEY key = NULL;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "system\\currentcontrolset\\services\\SVC", 0, KEY_READ, &key));
  char text[32] = {};
  DWORD size = sizeof(text), type = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "imagepath", NULL, &type, reinterpret_cast<BYTE*>(text), &size));
  EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
  EXPECT_EQ(11u, size) << "stored with its NUL";
  EXPECT_STREQ("C:\\svc.exe", text);
  DWORD start = 0;
  size = sizeof(start);
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "Start", NULL, &type, reinterpret_cast<BYTE*>(&start), &size));
  EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
  EXPECT_EQ(0x01020304u, start);
  RegCloseKey(key);

  const auto dword = simwin::RegGet("hklm\\SYSTEM\\CurrentControlSet\\Services\\Svc", "START");
  ASSERT_TRUE(dword.has_value());
  EXPECT_EQ((std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01}), dword->data) << "little-endian";
}

TEST_F(SimwinRegistryControl, ValuesWrittenThroughTheApiKeepTheirExactBytes) {
  HKEY key = NULL;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\T", 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "Bare", 0, REG_SZ, reinterpret_cast<const BYTE*>("abcX"), 3));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "Bin", 0, REG_BINARY, reinterpret_cast<const BYTE*>("\0\1\2"), 3));
  RegCloseKey(key);
  const auto bare = simwin::RegGet("HKCU\\Software\\T", "Bare");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(static_cast<uint32_t>(REG_SZ), bare->type);
  EXPECT_EQ((std::vector<uint8_t>{'a', 'b', 'c'}), bare->data);
  const auto bin = simwin::RegGet("HKCU\\Software\\T", "Bin");
  ASSERT_TRUE(bin.has_value());
  EXPECT_EQ((std::vector<uint8_t>{0, 1, 2}), bin->data);
}

TEST_F(SimwinRegistryControl, SetMakesTheParentsAndDeleteRemoves) {
  EXPECT_FALSE(simwin::RegKeyExists("HKLM\\SOFTWARE\\A"));
  simwin::RegSet("HKLM\\SOFTWARE\\A\\B\\C", "V", simwin::RegValue{REG_BINARY, {1, 2}});
  EXPECT_TRUE(simwin::RegKeyExists("HKLM\\SOFTWARE\\A"));
  EXPECT_TRUE(simwin::RegKeyExists("hklm\\software\\a\\b\\c"));
  EXPECT_TRUE(simwin::RegKeyExists("HKLM"));
  EXPECT_FALSE(simwin::RegKeyIsVolatile("HKLM\\SOFTWARE\\A\\B\\C"));

  EXPECT_FALSE(simwin::RegDelete("HKLM\\SOFTWARE\\A\\B\\C", "Missing"));
  EXPECT_TRUE(simwin::RegDelete("HKLM\\SOFTWARE\\A\\B\\C", "v"));
  EXPECT_FALSE(simwin::RegGet("HKLM\\SOFTWARE\\A\\B\\C", "V").has_value());
  EXPECT_FALSE(simwin::RegDelete("HKLM\\SOFTWARE\\Missing", "V"));

  EXPECT_TRUE(simwin::RegDeleteKeyTree("HKLM\\SOFTWARE\\A"));
  EXPECT_FALSE(simwin::RegKeyExists("HKLM\\SOFTWARE\\A\\B"));
  EXPECT_TRUE(simwin::RegKeyExists("HKLM\\SOFTWARE"));
  EXPECT_FALSE(simwin::RegDeleteKeyTree("HKLM\\SOFTWARE\\A"));
  EXPECT_FALSE(simwin::RegDeleteKeyTree("HKLM")) << "a root stays";
}

TEST_F(SimwinRegistryControl, RootsHaveShortAndLongNames) {
  const char* names[][2] = {{"HKLM", "HKEY_LOCAL_MACHINE"},
                            {"HKCU", "HKEY_CURRENT_USER"},
                            {"HKCR", "HKEY_CLASSES_ROOT"},
                            {"HKU", "HKEY_USERS"}};
  const HKEY roots[] = {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT, HKEY_USERS};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i][0]);
    simwin::RegSetDword(std::string(names[i][1]) + "\\K", "V", static_cast<uint32_t>(i));
    EXPECT_TRUE(simwin::RegGet(std::string(names[i][0]) + "\\K", "V").has_value());
    HKEY key = NULL;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(roots[i], "K", 0, KEY_READ, &key));
    DWORD v = 99, size = sizeof(v);
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "V", NULL, NULL, reinterpret_cast<BYTE*>(&v), &size));
    EXPECT_EQ(static_cast<DWORD>(i), v) << "each root is its own tree";
    RegCloseKey(key);
  }
}

TEST_F(SimwinRegistryControl, SetRefusesAPathOutsideTheRegistry) {
  EXPECT_THROW(simwin::RegSetDword("HKML\\SOFTWARE\\X", "V", 1), std::invalid_argument);
  EXPECT_FALSE(simwin::RegKeyExists("HKML\\SOFTWARE\\X"));
  EXPECT_FALSE(simwin::RegGet("", "V").has_value());
}

TEST_F(SimwinRegistryControl, DropVolatileKeysRemovesEveryVolatileSubtree) {
  simwin::RegSetDword("HKLM\\SYSTEM\\Stable", "V", 1);
  simwin::RegSet("HKLM\\SYSTEM\\Stable\\Run", "V", simwin::RegValue{REG_DWORD, {1, 0, 0, 0}}, true);
  // Made through the API: volatile with a volatile child.
  HKEY vol = NULL, child = NULL, other = NULL;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Session", 0, NULL, REG_OPTION_VOLATILE,
                                           KEY_ALL_ACCESS, NULL, &vol, NULL));
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(vol, "Child", 0, NULL, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, NULL, &child, NULL));
  EXPECT_TRUE(simwin::RegKeyIsVolatile("HKLM\\SYSTEM\\Session\\Child"));
  // The control side keeps Windows' rule: below a volatile key every key is volatile.
  simwin::RegSetDword("HKLM\\SYSTEM\\Session\\Made\\Here", "V", 1);
  EXPECT_TRUE(simwin::RegKeyIsVolatile("HKLM\\SYSTEM\\Session\\Made\\Here"));

  simwin::RegDropVolatileKeys();

  EXPECT_TRUE(simwin::RegKeyExists("HKLM\\SYSTEM\\Stable"));
  EXPECT_TRUE(simwin::RegGet("HKLM\\SYSTEM\\Stable", "V").has_value());
  EXPECT_FALSE(simwin::RegKeyExists("HKLM\\SYSTEM\\Stable\\Run"));
  EXPECT_FALSE(simwin::RegKeyExists("HKLM\\SYSTEM\\Session"));
  EXPECT_FALSE(simwin::RegKeyExists("HKLM\\SYSTEM\\Session\\Child"));
  // Handles that were open on them now report the deletion.
  EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueExA(child, "V", NULL, NULL, NULL, NULL));
  EXPECT_EQ(ERROR_KEY_DELETED, RegCreateKeyExA(vol, "New", 0, NULL, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, NULL, &other, NULL));
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(child));
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(vol));
  EXPECT_EQ(0u, simwin::OpenHandleCount());
}

TEST_F(SimwinRegistryControl, GetValueExpandsWithTheMachinesEnvironment) {
  static const char kText[] = "%SystemRoot%\\System32\\drivers\\%Unknown%.sys";
  HKEY key = NULL;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\E", 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "P", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(kText), sizeof(kText)));
  char out[128] = {};
  DWORD size = sizeof(out), type = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegGetValueA(key, NULL, "P", RRF_RT_REG_SZ, &type, out, &size));
  EXPECT_STREQ("C:\\Windows\\System32\\drivers\\%Unknown%.sys", out);
  EXPECT_EQ(std::strlen(out) + 1, size);
  EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
  size = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegGetValueA(key, NULL, "P", RRF_RT_REG_SZ, NULL, NULL, &size));
  EXPECT_EQ(std::strlen(out) + 1, size) << "a size query gives the expanded size";
  RegCloseKey(key);
}

}  // namespace
}  // namespace simwintest
