// The registry as a 32-bit process on 64-bit Windows sees it (WoW64): HKLM\SOFTWARE is
// redirected to HKLM\SOFTWARE\Wow6432Node unless KEY_WOW64_64KEY asks for the 64-bit view;
// KEY_WOW64_32KEY asks for the 32-bit one, which is this process's own; HKLM\SYSTEM is shared.
// The keys are made under HKEY_LOCAL_MACHINE, so on Windows the test needs an administrator and
// skips without one.
#include "tests/conformance/ConformanceSupport.h"

namespace conformance {
namespace {

class ConformanceRegistryView : public ConformanceTest {
 protected:
  void SetUp() override {
    ConformanceTest::SetUp();
#if defined(_WIN64)
    GTEST_SKIP() << "a 64-bit build sees the 64-bit view";
#endif
    SYSTEM_INFO info;
    GetNativeSystemInfo(&info);
    if (info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_INTEL) GTEST_SKIP() << "32-bit Windows has one view";
    name_ = "OrvelSelfGuardView-" + std::to_string(GetCurrentProcessId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    for (const std::string& path : made_) {
      for (REGSAM view : {static_cast<REGSAM>(KEY_WOW64_64KEY), static_cast<REGSAM>(KEY_WOW64_32KEY)}) {
        HKEY parent = NULL;
        const std::string folder = path.substr(0, path.rfind('\\'));
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, folder.c_str(), 0, KEY_ALL_ACCESS | view, &parent) == ERROR_SUCCESS) {
          RegDeleteKeyA(parent, path.substr(path.rfind('\\') + 1).c_str());
          RegCloseKey(parent);
        }
      }
    }
    ConformanceTest::TearDown();
  }

  // Creates HKLM\<path> as `view` names it, with a value "V"; skips without the right to.
  void Make(const std::string& path, REGSAM view, DWORD options = REG_OPTION_NON_VOLATILE) {
    HKEY key = NULL;
    const LSTATUS rc =
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, NULL, options, KEY_ALL_ACCESS | view, NULL, &key, NULL);
    if (rc == ERROR_ACCESS_DENIED) GTEST_SKIP() << "HKEY_LOCAL_MACHINE needs an administrator";
    ASSERT_EQ(ERROR_SUCCESS, rc) << path;
    made_.push_back(path);
    const BYTE one[4] = {1, 0, 0, 0};
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "V", 0, REG_DWORD, one, 4));
    RegCloseKey(key);
  }

  static LSTATUS OpenIn(const std::string& path, REGSAM view) {
    HKEY key = NULL;
    const LSTATUS rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | view, &key);
    if (rc == ERROR_SUCCESS) RegCloseKey(key);
    return rc;
  }

  std::string name_;
  std::vector<std::string> made_;
};

constexpr REGSAM kDefault = 0;

TEST_F(ConformanceRegistryView, SoftwareIsRedirectedInTheDefaultView) {
  const std::string path = "SOFTWARE\\" + name_;
  Make(path, kDefault);
  if (IsSkipped() || HasFatalFailure()) return;
  made_.push_back("SOFTWARE\\Wow6432Node\\" + name_);
  EXPECT_EQ(ERROR_SUCCESS, OpenIn(path, kDefault));
  EXPECT_EQ(ERROR_SUCCESS, OpenIn(path, KEY_WOW64_32KEY)) << "the 32-bit view is the default one";
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, OpenIn(path, KEY_WOW64_64KEY)) << "not in the 64-bit view's SOFTWARE";
  EXPECT_EQ(ERROR_SUCCESS, OpenIn("SOFTWARE\\Wow6432Node\\" + name_, KEY_WOW64_64KEY)) << "but under its Wow6432Node";
  EXPECT_EQ(ERROR_SUCCESS, OpenIn("SOFTWARE\\Wow6432Node\\" + name_, kDefault)) << "named there, it is the same key";
}

TEST_F(ConformanceRegistryView, The64BitViewIsAskedForOnEveryCall) {
  const std::string path = "SOFTWARE\\" + name_;
  Make(path, KEY_WOW64_64KEY);
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_EQ(ERROR_SUCCESS, OpenIn(path, KEY_WOW64_64KEY));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, OpenIn(path, kDefault));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, OpenIn(path, KEY_WOW64_32KEY));
}

// What the minifilter's registration and the crash-dump settings live under is the same in
// both views.
TEST_F(ConformanceRegistryView, CurrentControlSetIsShared) {
  const std::string path = "SYSTEM\\CurrentControlSet\\Control\\" + name_;
  Make(path, kDefault, REG_OPTION_VOLATILE);
  if (IsSkipped() || HasFatalFailure()) return;
  for (REGSAM view : {kDefault, static_cast<REGSAM>(KEY_WOW64_32KEY), static_cast<REGSAM>(KEY_WOW64_64KEY)}) {
    SCOPED_TRACE(view);
    DWORD value = 0, size = sizeof(value);
    HKEY key = NULL;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | view, &key));
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "V", NULL, NULL, reinterpret_cast<BYTE*>(&value), &size));
    EXPECT_EQ(1u, value);
    RegCloseKey(key);
  }
}

// Either view may be asked for, not both: "If both flags are specified, the function fails with
// ERROR_INVALID_PARAMETER", and nothing is opened or made.
TEST_F(ConformanceRegistryView, BothViewsAtOnceAreRefused) {
  WINE_DIFFERS("Wine 8 takes both flags and opens the key");
  constexpr REGSAM kBoth = KEY_WOW64_32KEY | KEY_WOW64_64KEY;
  for (const char* path : {"SYSTEM\\CurrentControlSet", "SOFTWARE"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, OpenIn(path, kBoth));
  }
  const std::string made = KeyPath() + "\\BothViews";
  HKEY key = NULL;
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            RegCreateKeyExA(HKEY_CURRENT_USER, made.c_str(), 0, NULL, 0, KEY_ALL_ACCESS | kBoth, NULL, &key, NULL));
  if (key) RegCloseKey(key);
  key = NULL;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(HKEY_CURRENT_USER, made.c_str(), 0, KEY_READ, &key));
  if (key) RegCloseKey(key);
}

}  // namespace
}  // namespace conformance
