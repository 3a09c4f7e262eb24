// The file system as a 32-bit process on 64-bit Windows sees it (WoW64's file system
// redirector): %windir%\System32 is %windir%\SysWOW64, drivers included; only a few subfolders
// (catroot, catroot2, driverstore, drivers\etc, logfiles, spool) are exempt. A path this
// process gives under System32 therefore never reaches the 64-bit drivers' images there. The
// files are made under C:\Windows, so on Windows the test needs an administrator and skips
// without one.
#include "tests/conformance/ConformanceSupport.h"

namespace conformance {
namespace {

class ConformanceFileSystemRedirection : public ConformanceTest {
 protected:
  void SetUp() override {
    ConformanceTest::SetUp();
#if defined(_WIN64)
    GTEST_SKIP() << "a 64-bit build is not redirected";
#endif
    SYSTEM_INFO info;
    GetNativeSystemInfo(&info);
    if (info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_INTEL) GTEST_SKIP() << "32-bit Windows has one System32";
#ifndef _WIN32
    // What every 64-bit Windows has.
    for (const char* folder : {"C:\\Windows\\System32\\drivers", "C:\\Windows\\SysWOW64\\drivers"}) {
      std::filesystem::create_directories(simwin::HostPath(folder));
    }
    GTEST_SKIP() << "simwin does not model the file system redirector: System32 is one folder for every "
                    "caller (README, What simwin does not model)";
#endif
    name_ = "sgconf-redirect-" + std::to_string(GetCurrentProcessId()) + ".txt";
  }
  void TearDown() override {
    for (const std::string& path : made_) DeleteFileA(path.c_str());
    ConformanceTest::TearDown();
  }

  // Makes a file by the name this process gives; skips without the right to.
  void Make(const std::string& path) {
    SetLastError(kUntouched);
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
      GTEST_SKIP() << "C:\\Windows needs an administrator";
    }
    ASSERT_NE(INVALID_HANDLE_VALUE, h) << path << ": " << GetLastError();
    made_.push_back(path);
    CloseHandle(h);
  }

  static DWORD OpenError(const std::string& path) {
    SetLastError(kUntouched);
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(h);
    return 0;
  }

  std::string name_;
  std::vector<std::string> made_;
};

struct RedirectedCase {
  const char* label;
  const char* folder;  // as this process names it
  const char* seen;    // where the file is
  bool wineDiffers;
};

class ConformanceRedirectedFolders : public ConformanceFileSystemRedirection,
                                     public ::testing::WithParamInterface<RedirectedCase> {};

TEST_P(ConformanceRedirectedFolders, AreSysWOW64) {
  const RedirectedCase& c = GetParam();
  if (c.wineDiffers) WINE_DIFFERS("a Wine prefix has no SysWOW64\\drivers folder");
  const std::string given = std::string(c.folder) + name_;
  Make(given);
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_EQ(0u, OpenError(c.seen + name_)) << "what this process makes under System32 is in SysWOW64";
  EXPECT_EQ(0u, OpenError(given));
}

INSTANTIATE_TEST_SUITE_P(
    Folders, ConformanceRedirectedFolders,
    ::testing::Values(RedirectedCase{"System32", "C:\\Windows\\System32\\", "C:\\Windows\\SysWOW64\\", false},
                      RedirectedCase{"Drivers", "C:\\Windows\\System32\\drivers\\",
                                     "C:\\Windows\\SysWOW64\\drivers\\", true}),
    [](const ::testing::TestParamInfo<RedirectedCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace conformance
