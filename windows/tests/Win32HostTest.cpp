// The reference host's Win32 layer against Windows' own implementation (here Wine): files,
// folders, the MD5 digest through CryptoAPI, processes through Toolhelp and CreateProcess.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/AlgorithmUtil.h"
#include "host/DirUtil.h"
#include "host/FileUtil.h"
#include "host/ProcessUtil.h"
#include "host/TimeUtil.h"
#include "host/ToolUtil.h"
#include "platform/win32.h"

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

}  // namespace
