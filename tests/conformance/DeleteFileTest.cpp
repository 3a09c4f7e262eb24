// DeleteFileA: its path errors, the share modes of the handles open on the file, the pending
// deletion of a file that handles sharing delete still hold, and a loaded driver's image.
#include "tests/conformance/ConformanceSupport.h"

#include <cstdlib>

#ifndef _WIN32
#include <fstream>
#endif

namespace conformance {
namespace {

using ConformanceDeleteFile = ConformanceTest;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kShareRW = FILE_SHARE_READ | FILE_SHARE_WRITE;

HANDLE Open(const std::string& path, DWORD access, DWORD share, DWORD disposition) {
  return CreateFileA(path.c_str(), access, share, NULL, disposition, FILE_ATTRIBUTE_NORMAL, NULL);
}

void MakeFile(const std::string& path) {
  HANDLE h = Open(path, GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(INVALID_HANDLE_VALUE, h) << path;
  ASSERT_TRUE(CloseHandle(h));
}

// The last error an open of an existing file, sharing everything, ends with (0 when it opens).
DWORD OpenError(const std::string& path) {
  SetLastError(kUntouched);
  HANDLE h = Open(path, GENERIC_READ, kShareAll, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  CloseHandle(h);
  return 0;
}

struct DeleteErrorCase {
  const char* label;
  const char* name;  // inside the test folder, which holds "dir\\" and "file.txt"
  DWORD error;
};

class ConformanceDeleteErrors : public ConformanceTest, public ::testing::WithParamInterface<DeleteErrorCase> {};

TEST_P(ConformanceDeleteErrors, FailWithTheirLastError) {
  const DeleteErrorCase& c = GetParam();
  MakeFolder("dir");
  MakeFile(PathOf("file.txt"));
  SetLastError(kUntouched);
  EXPECT_FALSE(DeleteFileA(PathOf(c.name).c_str()));
  EXPECT_LAST_ERROR(c.error);
  EXPECT_EQ(0u, OpenError(PathOf("file.txt"))) << "the other file stays";
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ConformanceDeleteErrors,
    ::testing::Values(DeleteErrorCase{"Missing", "none.txt", ERROR_FILE_NOT_FOUND},
                      DeleteErrorCase{"MissingFolder", "missing\\file.txt", ERROR_PATH_NOT_FOUND},
                      DeleteErrorCase{"ThroughAFile", "file.txt\\inner.txt", ERROR_PATH_NOT_FOUND},
                      DeleteErrorCase{"Folder", "dir", ERROR_ACCESS_DENIED},
                      DeleteErrorCase{"Wildcard", "*.txt", ERROR_INVALID_NAME}),
    [](const ::testing::TestParamInfo<DeleteErrorCase>& info) { return std::string(info.param.label); });

TEST_F(ConformanceDeleteFile, AClosedFileGoesAtOnce) {
  const std::string path = PathOf("gone.txt");
  MakeFile(path);
  SetLastError(kUntouched);
  EXPECT_TRUE(DeleteFileA(path.c_str()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), OpenError(path));
  SetLastError(kUntouched);
  EXPECT_FALSE(DeleteFileA(path.c_str()));
  EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);
}

struct HeldCase {
  const char* label;
  DWORD access, share;  // of the handle open while the file is deleted
  bool deletes;
};

class ConformanceDeleteHeld : public ConformanceTest, public ::testing::WithParamInterface<HeldCase> {};

// DeleteFile opens the file for deletion: every open handle must share delete, else the call
// fails with ERROR_SHARING_VIOLATION and the file stays. When they all do, the file is marked
// for deletion and goes when the last handle closes; until then opening it, or deleting it
// again, fails with ERROR_ACCESS_DENIED.
TEST_P(ConformanceDeleteHeld, DeletedWhenTheLastHandleCloses) {
  const HeldCase& c = GetParam();
  const std::string path = PathOf("held.txt");
  MakeFile(path);
  HANDLE held = Open(path, c.access, c.share, OPEN_EXISTING);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);
  SetLastError(kUntouched);
  const BOOL deleted = DeleteFileA(path.c_str());
  if (!c.deletes) {
    EXPECT_FALSE(deleted);
    EXPECT_LAST_ERROR(ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(CloseHandle(held));
    EXPECT_EQ(0u, OpenError(path)) << "the file stays";
    return;
  }
  EXPECT_TRUE(deleted);
  if (::conformance::UnderWine()) {
    CloseHandle(held);
    WINE_DIFFERS("a file pending deletion can still be opened, and deleted again");
  }
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), OpenError(path)) << "pending deletion";
  SetLastError(kUntouched);
  EXPECT_FALSE(DeleteFileA(path.c_str()));
  EXPECT_LAST_ERROR(ERROR_ACCESS_DENIED);
  EXPECT_TRUE(CloseHandle(held));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), OpenError(path)) << "gone with the last handle";
}

INSTANTIATE_TEST_SUITE_P(
    Handles, ConformanceDeleteHeld,
    ::testing::Values(HeldCase{"ReaderNotSharingDelete", GENERIC_READ, kShareRW, false},
                      HeldCase{"WriterSharingOnlyRead", GENERIC_WRITE, FILE_SHARE_READ, false},
                      HeldCase{"ReaderSharingDelete", GENERIC_READ, kShareAll, true},
                      HeldCase{"WriterSharingDelete", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, true},
                      HeldCase{"AttributesOnly", 0, 0, true}),
    [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.label); });

// The folder the 64-bit drivers' images are in, as this process names it. A 32-bit process on
// 64-bit Windows has System32 redirected to SysWOW64 and reaches the real one through the
// Sysnative alias; simwin does not redirect (README), so System32 reaches it there.
std::string NativeDriversFolder() {
#if defined(_WIN32) && !defined(_WIN64)
  SYSTEM_INFO info;
  GetNativeSystemInfo(&info);
  if (info.wProcessorArchitecture != PROCESSOR_ARCHITECTURE_INTEL) return "C:\\Windows\\Sysnative\\drivers";
#endif
  return "C:\\Windows\\System32\\drivers";
}

// The filter manager's image is mapped while it runs, and a mapped image cannot be deleted.
TEST_F(ConformanceDeleteFile, ARunningDriversImageStays) {
  WINE_DIFFERS(
      "it runs no filter manager: the prefix's fltmgr.sys is a placeholder no driver is loaded from, and it is "
      "deleted");
  const std::string image = NativeDriversFolder() + "\\fltmgr.sys";
#ifdef _WIN32
  // On a real machine a wrong answer would delete the filter manager: only where asked for.
  if (!::conformance::UnderWine() && std::getenv("SG_CONFORMANCE_SYSTEM_FILES") == nullptr) {
    GTEST_SKIP() << "deletes a system file if Windows lets it: set SG_CONFORMANCE_SYSTEM_FILES=1 to run";
  }
#else
  std::filesystem::create_directories(simwin::HostPath(NativeDriversFolder()));
  std::ofstream(simwin::HostPath(image)) << "fltmgr.sys";
#endif
  SetLastError(kUntouched);
  EXPECT_FALSE(DeleteFileA(image.c_str()));
  EXPECT_LAST_ERROR(ERROR_ACCESS_DENIED);
  SetLastError(kUntouched);
  HANDLE h = Open(image, 0, kShareAll, OPEN_EXISTING);
  EXPECT_NE(INVALID_HANDLE_VALUE, h) << GetLastError();
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

}  // namespace
}  // namespace conformance
