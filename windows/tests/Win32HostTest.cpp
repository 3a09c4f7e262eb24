// The reference host's Win32 layer against Windows' own implementation (here Wine): files,
// folders, the MD5 digest through CryptoAPI, processes through Toolhelp and CreateProcess.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/AlgorithmUtil.h"
#include "host/Clock.h"
#include "host/DirUtil.h"
#include "host/FileUtil.h"
#include "host/ProcessUtil.h"
#include "host/TimeUtil.h"
#include "host/ToolUtil.h"
#include "host/ref/win32/Win32Control.h"
#include "platform/win32.h"
#include "windows/tests/WineDifferences.h"

namespace {

class Win32HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    ASSERT_NE(0u, GetTempPathA(MAX_PATH, temp));
    // Wine hands out small process ids again and again: take the first free name.
    for (int n = 0;; ++n) {
      folder_ = std::string(temp) + "sghost-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(n);
      if (CreateDirectoryA(folder_.c_str(), NULL)) break;
      ASSERT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
    }
  }
  void TearDown() override { qvt::CDirUtil::RemoveDir(folder_); }

  std::string PathOf(const std::string& name) const { return folder_ + "/" + name; }

  std::string folder_;
};

TEST_F(Win32HostTest, FilesAreWrittenReadAppendedCopiedAndRemoved) {
  const std::string a = PathOf("a.txt");
  const std::string b = PathOf("sub/dir/b.txt");
  ASSERT_TRUE(qvt::CFileUtil::WriteNewFile(a, std::string("one\0two", 7), false));
  EXPECT_TRUE(qvt::CFileUtil::IsFile(a));
  EXPECT_FALSE(qvt::CDirUtil::IsDir(a));
  EXPECT_EQ(std::string("one\0two", 7), qvt::CFileUtil::ReadFullFile(a, 100));
  ASSERT_TRUE(qvt::CFileUtil::WriteNewFile(a, "+3", true));
  EXPECT_EQ(std::string("one\0two+3", 9), qvt::CFileUtil::ReadFullFile(a, 100));
  ASSERT_TRUE(qvt::CFileUtil::WriteNewFile(a, "new", false)) << "replaces, not appends";

  std::string out = "stale";
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(qvt::CFileUtil::ReadFullFile(a, out, 2)) << "larger than allowed";
  EXPECT_EQ(223u, GetLastError()) << "ERROR_FILE_TOO_LARGE";
  EXPECT_EQ("", out);

  ASSERT_TRUE(qvt::CDirUtil::MakeDirPath(PathOf("sub/dir")));
  EXPECT_TRUE(qvt::CDirUtil::MakeDirPath(PathOf("sub/dir"))) << "existing already";
  ASSERT_TRUE(qvt::CFileUtil::CopyFileW(a, b));
  EXPECT_EQ("new", qvt::CFileUtil::ReadFullFile(b, 100));
  const int64_t now = qvt::CTimeUtil::GetCurrentDataTime().ToTime_t();
  EXPECT_NEAR(static_cast<double>(now),
              static_cast<double>(qvt::CFileUtil::GetFileLastModifiedTime(a).ToTime_t()), 120.0);

  EXPECT_TRUE(qvt::CFileUtil::RemoveFile(a));
  EXPECT_FALSE(qvt::CFileUtil::IsFile(a));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(qvt::CFileUtil::RemoveFile(a));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_EQ(0, qvt::CFileUtil::GetFileLastModifiedTime(a).ToTime_t());

  EXPECT_TRUE(qvt::CDirUtil::RemoveDir(PathOf("sub")));
  EXPECT_FALSE(qvt::CDirUtil::IsDir(PathOf("sub")));
  EXPECT_TRUE(qvt::CDirUtil::RemoveDir(PathOf("sub"))) << "gone already";
}

// New content is written beside the file and put in its place once whole: nothing is left
// beside it, a read-only file is refused and kept, and a missing folder gives its error.
TEST_F(Win32HostTest, WriteNewFileReplacesWholeOrNotAtAll) {
  const std::string f = PathOf("count");
  ASSERT_TRUE(qvt::CFileUtil::WriteNewFile(f, "2", false));
  ASSERT_TRUE(qvt::CFileUtil::WriteNewFile(f, "3", false));
  EXPECT_EQ("3", qvt::CFileUtil::ReadFullFile(f, 100));
  ASSERT_TRUE(SetFileAttributesA(f.c_str(), FILE_ATTRIBUTE_READONLY));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(qvt::CFileUtil::WriteNewFile(f, "4", false));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  EXPECT_EQ("3", qvt::CFileUtil::ReadFullFile(f, 100));
  ASSERT_TRUE(SetFileAttributesA(f.c_str(), FILE_ATTRIBUTE_NORMAL));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(qvt::CFileUtil::WriteNewFile(PathOf("missing/count"), "1", false));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
  int entries = 0;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(PathOf("*").c_str(), &found);
  ASSERT_NE(INVALID_HANDLE_VALUE, search);
  do {
    const std::string name = found.cFileName;
    if (name != "." && name != "..") ++entries;
  } while (FindNextFileA(search, &found));
  FindClose(search);
  EXPECT_EQ(1, entries) << "only the file itself";
}

TEST_F(Win32HostTest, MakeDirPathStopsAtAFileInTheWay) {
  ASSERT_TRUE(qvt::CFileUtil::WriteNewFile(PathOf("f"), "x", false));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(qvt::CDirUtil::MakeDirPath(PathOf("f/below")));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(qvt::CDirUtil::MakeDirPath(PathOf("f")));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
}

TEST_F(Win32HostTest, Md5OfAFileInAnySliceSize) {
  struct Case {
    std::string content;
    const char* md5;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
  };
  for (const Case& c : cases) {
    const std::string path = PathOf("digest.bin");
    ASSERT_TRUE(qvt::CFileUtil::WriteNewFile(path, c.content, false));
    for (uint32_t slice : {0u, 1u, 7u, 65536u}) {
      EXPECT_EQ(c.md5, qvt::CAlgorithmUtil::toHex(
                           qvt::CAlgorithmUtil::GetFileMD5BySlice_s(path, slice, 2)))
          << "content \"" << c.content << "\", slice " << slice;
    }
  }
  EXPECT_EQ("", qvt::CAlgorithmUtil::GetFileMD5BySlice_s(PathOf("missing"), 0, 2));
}

TEST_F(Win32HostTest, TheOwnProcessIsFoundByNamePathAndCommandLine) {
  qvt::IProcessUtil* processes = qvt::GetProcessUtil();
  ASSERT_NE(nullptr, processes);
  const int64_t self = processes->GetCurrentPid();
  EXPECT_EQ(static_cast<int64_t>(GetCurrentProcessId()), self);

  std::string path;
  ASSERT_TRUE(processes->GetProcessPath(path, self, 0, 0));
  EXPECT_EQ(qvt::CToolUtil::GetApplicationFilePath(), path);
  const std::string name = qvt::CToolUtil::GetPathName(path);
  EXPECT_NE(std::string::npos, path.find('/')) << "\"/\"-separated: " << path;

  std::vector<int64_t> pids;
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(processes->IsProcessRunning(upper, 0)) << "names compare without case";
  EXPECT_TRUE(processes->GetPidsByName(pids, name, 0, 0));
  EXPECT_NE(pids.end(), std::find(pids.begin(), pids.end(), self));

  std::map<int64_t, qvt::SProcessInfo> all;
  ASSERT_TRUE(processes->EnumProcess(all));
  ASSERT_EQ(1u, all.count(self));
  EXPECT_EQ(name, qvt::CToolUtil::GetPathName(all[self].strImagePath));

  EXPECT_NE(std::string::npos, processes->GetProcessCmdLine(self).find(name));
  EXPECT_FALSE(processes->IsProcessRunning("no-such-program-here.exe", 0));
  std::string none = "stale";
  EXPECT_FALSE(processes->GetProcessPath(none, 0x7ffffff0, 0, 0));
  EXPECT_EQ("", none);
}

TEST_F(Win32HostTest, StartProcessAndWaitCollectsTheOutputOrSaysWhyNot) {
  qvt::IProcessUtil* processes = qvt::GetProcessUtil();
  char system[MAX_PATH];
  ASSERT_NE(0u, GetSystemDirectoryA(system, MAX_PATH));
  const std::string cmd = std::string(system) + "\\cmd.exe";

  std::string output;
  std::string errText;
  ASSERT_TRUE(processes->StartProcessAndWait(cmd, {"/c", "echo", "selfguard"}, 30000, output, errText,
                                             0, 0, 0, 0, "", 0, 0))
      << errText;
  EXPECT_NE(std::string::npos, output.find("selfguard")) << output;
  EXPECT_EQ("", errText);

  SetLastError(0xdeadbeef);
  EXPECT_FALSE(processes->StartProcessAndWait(PathOf("missing.exe"), {}, 1000, output, errText, 0,
                                              0, 0, 0, "", 0, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_EQ("start process fail, error code is 2", errText);
  EXPECT_EQ("", output);

  int64_t pid = 0;
  EXPECT_FALSE(qvt::CToolUtil::StartProcess(PathOf("missing.exe"), folder_, {}, pid, ""));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

// On the virtual clock a program's time-out is the host clock's, as every time-out of the host
// is: the wait lets the clock move with it instead of holding it still, and a program that ends
// in time is not held to a time-out that has not passed in clock time. The program waits for
// its input, which this test holds. The clock turns virtual for good here, which ctest's one
// process per case allows.
TEST_F(Win32HostTest, StartProcessAndWaitTimesOutOnTheHostClock) {
  qvt::CClock::UseVirtual(1796112000ll * 1000);  // 2026-12-01 08:00:00 UTC
  qvt::IProcessUtil* processes = qvt::GetProcessUtil();
  char system[MAX_PATH];
  ASSERT_NE(0u, GetSystemDirectoryA(system, MAX_PATH));
  const std::string cmd = std::string(system) + "\\cmd.exe";

  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof(inherit);
  inherit.bInheritHandle = TRUE;
  HANDLE readEnd = NULL;
  HANDLE writeEnd = NULL;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
  SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  SetStdHandle(STD_INPUT_HANDLE, readEnd);  // what the started program reads
  std::string output;
  std::string errText;
  const uint64_t before = qvt::CClock::MonoMs();
  const bool ended = processes->StartProcessAndWait(cmd, {"/q", "/c", "set /p sg_wait="}, 2000, output, errText, 0,
                                                    0, 0, 0, "", 0, 0);
  const DWORD error = GetLastError();
  const uint64_t waited = qvt::CClock::MonoMs() - before;
  SetStdHandle(STD_INPUT_HANDLE, input);
  CloseHandle(readEnd);
  CloseHandle(writeEnd);  // the program's read ends, and with it the program
  EXPECT_FALSE(ended);
  EXPECT_EQ(1460u, error) << "ERROR_TIMEOUT";
  EXPECT_EQ("wait process timeout, time out is 2000 ms", errText);
  EXPECT_GE(waited, 2000u) << "the time-out passed on the host clock";
  EXPECT_LT(waited, 10000u);

  // An hour of time-out on the clock: the program's end is what ends the wait.
  ASSERT_TRUE(processes->StartProcessAndWait(cmd, {"/c", "echo", "selfguard"}, 3600 * 1000, output, errText, 0, 0,
                                             0, 0, "", 0, 0))
      << errText;
  EXPECT_NE(std::string::npos, output.find("selfguard")) << output;
}

// The free space of the program's drive, or the reason it cannot be had: a disk that cannot be
// asked is a failure to report (as a failed query is on simwin), not a disk with no free space,
// which would read as full.
TEST_F(Win32HostTest, DiskSpaceIsTheProgramDrivesOrAFailure) {
  uint64_t freeBytes = 0;
  uint64_t total = 0;
  bool full = true;
  ASSERT_TRUE(qvt::CToolUtil::GetSelfDiskFreeSpace(freeBytes, &total)) << GetLastError();
  EXPECT_GT(freeBytes, 0u);
  EXPECT_GE(total, freeBytes);
  ASSERT_TRUE(qvt::CToolUtil::IsDiskFull(full)) << GetLastError();
  EXPECT_EQ(freeBytes < 1024 * 1024, full);

  const DWORD drives = GetLogicalDrives();
  char absent = 0;
  for (char letter = 'Y'; letter >= 'D' && absent == 0; --letter) {
    if (!(drives & (1u << (letter - 'A')))) absent = letter;
  }
  ASSERT_NE(0, absent) << "every drive letter is taken";
  qvtref::SetHostProgramPath(std::string(1, absent) + ":/Program Files/Orvel/bin/Brevant.exe");
  freeBytes = 12345;
  full = false;
  SetLastError(0);
  EXPECT_FALSE(qvt::CToolUtil::GetSelfDiskFreeSpace(freeBytes, nullptr));
  const DWORD error = GetLastError();
  EXPECT_NE(0u, error);
  EXPECT_EQ(12345u, freeBytes) << "left as it was";
  SetLastError(0);
  EXPECT_FALSE(qvt::CToolUtil::IsDiskFull(full));
  EXPECT_EQ(error, GetLastError());
  EXPECT_FALSE(full) << "left as it was";
  qvtref::SetHostProgramPath("");
}

}  // namespace

namespace {

// Another process's command line comes from the kernel where it answers, else from the
// process's parameters (Wine does not answer ProcessCommandLineInformation). The acting
// processes of the driver's events are other processes, 32-bit or, on a 64-bit Windows, mostly
// 64-bit ones: both must read as started. Each child waits on a pipe the test holds, so it
// lives until the test lets it go.
TEST_F(Win32HostTest, AnotherProcesssCommandLineIsReadFromIt) {
  char windows[MAX_PATH];
  ASSERT_NE(0u, GetWindowsDirectoryA(windows, MAX_PATH));
  struct Case {
    const char* label;
    std::string program;
    bool is64;
  };
  const Case cases[] = {
      // System32 seen from this 32-bit process is the 32-bit one (SysWOW64).
      {"32-bit", std::string(windows) + "\\System32\\cmd.exe", false},
      // Sysnative: the 64-bit System32.
      {"64-bit", std::string(windows) + "\\Sysnative\\cmd.exe", true},
  };
  qvt::IProcessUtil* processes = qvt::GetProcessUtil();
  bool wineDiffers = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.is64 && wintest::UnderWine() && !wintest::Reads64BitCommandLines()) {
      wineDiffers = true;
      continue;
    }
    if (GetFileAttributesA(c.program.c_str()) == INVALID_FILE_ATTRIBUTES) {
      ADD_FAILURE() << c.program << " is missing";
      continue;
    }
    SECURITY_ATTRIBUTES inherit{};
    inherit.nLength = sizeof(inherit);
    inherit.bInheritHandle = TRUE;
    HANDLE readEnd = NULL;
    HANDLE writeEnd = NULL;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
    SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
    std::string line = "\"" + c.program + "\" /q /c \"set /p sg_wait=\" marker-" + c.label;
    std::vector<char> mutableLine(line.begin(), line.end());
    mutableLine.push_back('\0');
    STARTUPINFOA si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = readEnd;
    si.hStdOutput = NULL;  // its prompt is of no interest
    si.hStdError = NULL;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessA(c.program.c_str(), mutableLine.data(), NULL, NULL, TRUE, CREATE_NO_WINDOW, NULL,
                               NULL, &si, &pi))
        << GetLastError();
    CloseHandle(readEnd);
    // The child's process parameters are in place once it runs its own code.
    WaitForInputIdle(pi.hProcess, 2000);
    std::string got;
    for (int i = 0; i < 50 && got.empty(); ++i) {
      got = processes->GetProcessCmdLine(pi.dwProcessId);
      if (got.empty()) Sleep(100);
    }
    EXPECT_EQ(line, got);
    CloseHandle(writeEnd);  // the child's read ends, and with it the child
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  if (wineDiffers) GTEST_SKIP() << wintest::kNo64BitCommandLines;
}

}  // namespace

namespace {

// On the host's virtual clock a file the module writes carries the clock's time, as on the
// simulated machine (tests/host/FileUtilTest.cpp): the daily launch count rolls over by its last
// write time (reboot/LaunchPluginAfterRebootConfig.cpp). A copy keeps its source's last write
// time, as CopyFile does. The clock turns virtual for good here, which ctest's one process per
// case allows.
TEST_F(Win32HostTest, WrittenFilesTakeTheirTimeFromTheClock) {
  constexpr int64_t kStartSecs = 1796112000;  // 2026-12-01 08:00:00 UTC
  qvt::CClock::UseVirtual(kStartSecs * 1000);
  qvt::CClock::Advance(3600 * 1000);
  ASSERT_TRUE(qvt::CFileUtil::WriteNewFile(PathOf("a.txt"), "a", false));
  EXPECT_EQ(kStartSecs + 3600, qvt::CFileUtil::GetFileLastModifiedTime(PathOf("a.txt")).ToTime_t());
  qvt::CClock::Advance(60 * 1000);
  ASSERT_TRUE(qvt::CFileUtil::WriteNewFile(PathOf("a.txt"), "+", true));
  EXPECT_EQ(kStartSecs + 3660, qvt::CFileUtil::GetFileLastModifiedTime(PathOf("a.txt")).ToTime_t()) << "appended";
  ASSERT_TRUE(qvt::CFileUtil::CopyFileW(PathOf("a.txt"), PathOf("b.txt")));
  EXPECT_EQ(qvt::CFileUtil::GetFileLastModifiedTime(PathOf("a.txt")).ToTime_t(),
            qvt::CFileUtil::GetFileLastModifiedTime(PathOf("b.txt")).ToTime_t());
}

}  // namespace

namespace {

typedef char*(CDECL* UnixFileNameFn)(LPCWSTR);

// A link to a folder, inside a folder: under Wine a Unix symbolic link (which Wine shows as a
// folder with FILE_ATTRIBUTE_REPARSE_POINT; its CreateSymbolicLink makes nothing), made by
// starting /bin/ln, which Wine runs as a Unix program; on Windows a directory symbolic link.
bool MakeFolderLink(const std::string& link, const std::string& target) {
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  UnixFileNameFn unixName =
      kernel ? reinterpret_cast<UnixFileNameFn>(reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_unix_file_name")))
             : nullptr;
  if (unixName == nullptr) {
    return CreateSymbolicLinkA(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) != FALSE;
  }
  const std::wstring wideTarget(target.begin(), target.end());
  const std::wstring wideFolder = std::wstring(link.begin(), link.begin() + link.find_last_of("\\/"));
  char* unixTarget = unixName(wideTarget.c_str());
  char* unixFolder = unixName(wideFolder.c_str());
  if (unixTarget == nullptr || unixFolder == nullptr) return false;
  std::string line = "ln -s \"" + std::string(unixTarget) + "\" \"" + std::string(unixFolder) + "/" +
                     link.substr(link.find_last_of("\\/") + 1) + "\"";
  HeapFree(GetProcessHeap(), 0, unixTarget);
  HeapFree(GetProcessHeap(), 0, unixFolder);
  std::vector<char> mutableLine(line.begin(), line.end());
  mutableLine.push_back('\0');
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA("Z:\\bin\\ln", mutableLine.data(), NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) return false;
  if (pi.hProcess != NULL) {
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hProcess);
  }
  if (pi.hThread != NULL) CloseHandle(pi.hThread);
  for (int i = 0; i < 50; ++i) {
    const DWORD attributes = GetFileAttributesA(link.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    Sleep(100);
  }
  return false;
}

// Removing a folder removes what is in it, not what a link in it leads to: the module removes
// the self-guard folder with the service's rights, and a link planted there must not take a
// folder elsewhere with it. simwin's removal does not follow links (std::filesystem::remove_all).
TEST_F(Win32HostTest, RemoveDirLeavesWhatALinkInsideLeadsTo) {
  const std::string elsewhere = folder_ + "\\elsewhere";
  const std::string removed = folder_ + "\\removed";
  ASSERT_TRUE(CreateDirectoryA(elsewhere.c_str(), NULL));
  ASSERT_TRUE(qvt::CFileUtil::WriteNewFile(elsewhere + "\\keep.txt", "keep", false));
  ASSERT_TRUE(CreateDirectoryA(removed.c_str(), NULL));
  ASSERT_TRUE(qvt::CFileUtil::WriteNewFile(removed + "\\own.txt", "own", false));
  if (!MakeFolderLink(removed + "\\link", elsewhere)) GTEST_SKIP() << "no folder link can be made here";

  // Whether the link itself can be removed is the file system's affair (Wine's cannot remove a
  // Unix link to a folder); what it leads to is not the removal's.
  qvt::CDirUtil::RemoveDir(removed);
  EXPECT_TRUE(qvt::CDirUtil::IsDir(elsewhere)) << "the folder the link leads to stays";
  EXPECT_EQ("keep", qvt::CFileUtil::ReadFullFile(elsewhere + "\\keep.txt", 100)) << "and so does its file";
}

}  // namespace
