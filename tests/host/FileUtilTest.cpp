// Files and folders of the simulated machine through the drive mapping.
#include "host/FileUtil.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "HostFixture.h"
#include "host/Clock.h"
#include "host/DirUtil.h"
#include "host/ToolUtil.h"

namespace hosttest {
namespace {

using qvt::CDirUtil;
using qvt::CFileUtil;
using qvt::CToolUtil;

constexpr unsigned kTooLarge = 223;    // ERROR_FILE_TOO_LARGE
constexpr unsigned kNotADir = 267;     // ERROR_DIRECTORY
constexpr unsigned kDiskFull = 112;    // ERROR_DISK_FULL

class HostFileUtilTest : public HostTest {};

TEST_F(HostFileUtilTest, ReadFullFileHonoursTheLimit) {
  PutFile("C:/Data/ten.bin", "0123456789");
  struct Case {
    uint64_t maxBytes;
    bool ok;
  } cases[] = {{10, true}, {11, true}, {9, false}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxBytes);
    std::string out = "stale";
    EXPECT_EQ(CFileUtil::ReadFullFile("C:\\Data\\ten.bin", out, c.maxBytes), c.ok);
    EXPECT_EQ(out, c.ok ? "0123456789" : "");
    EXPECT_EQ(CFileUtil::ReadFullFile("C:\\Data\\ten.bin", c.maxBytes), c.ok ? "0123456789" : "");
    if (!c.ok) {
      EXPECT_EQ(CToolUtil::GetLastErrorCode(), kTooLarge);
    }
  }
  // An empty file is within any limit.
  PutFile("C:/Data/empty", "");
  std::string out = "stale";
  EXPECT_TRUE(CFileUtil::ReadFullFile("C:/Data/empty", out, 0));
  EXPECT_EQ(out, "");
}

TEST_F(HostFileUtilTest, FailuresCarryWindowsErrorCodes) {
  PutFile("C:/Data/a.txt", "a");
  struct Case {
    const char* path;
    unsigned error;
  } cases[] = {
      {"C:/Data/missing.txt", ERROR_FILE_NOT_FOUND},
      {"C:/NoSuchDir/missing.txt", ERROR_PATH_NOT_FOUND},
      {"relative\\a.txt", ERROR_PATH_NOT_FOUND},  // not on a drive: no mapping
      {"C:/Data", ERROR_ACCESS_DENIED},            // a folder is not a file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string out;
    EXPECT_FALSE(CFileUtil::ReadFullFile(c.path, out, 1 << 20));
    EXPECT_EQ(CToolUtil::GetLastErrorCode(), c.error);
    EXPECT_FALSE(CFileUtil::IsFile(c.path));
  }
  EXPECT_FALSE(CFileUtil::WriteNewFile("C:/NoSuchDir/x.txt", "x", false));
  EXPECT_EQ(CToolUtil::GetLastErrorCode(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(CFileUtil::RemoveFile("C:/Data/missing.txt"));
  EXPECT_EQ(CToolUtil::GetLastErrorCode(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(CFileUtil::RemoveFile("C:/Data"));
  EXPECT_EQ(CToolUtil::GetLastErrorCode(), ERROR_ACCESS_DENIED);
}

// A read of an absent file is answered from the kept folder listings: the answer must follow
// changes made on disk behind simwin's back, and keep the code the host's open would give.
TEST_F(HostFileUtilTest, ReadsOfAnAbsentFileFollowChangesOnDisk) {
  PutFile("C:/Data/a.txt", "a");
  const std::string data = m_dir + "/machine/C/Data";
  auto failsWith = [](const std::string& path) {
    std::string out = "stale";
    const bool ok = CFileUtil::ReadFullFile(path, out, 1 << 20);
    EXPECT_EQ(out, "");
    return ok ? 0u : static_cast<unsigned>(CToolUtil::GetLastErrorCode());
  };
  for (int i = 0; i < 2; ++i) EXPECT_EQ(failsWith("C:\\Data\\flag"), ERROR_FILE_NOT_FOUND) << i;

  std::ofstream(data + "/FLAG") << "1";
  std::string out;
  EXPECT_TRUE(CFileUtil::ReadFullFile("C:\\Data\\flag", out, 1 << 20));
  EXPECT_EQ(out, "1");

  std::filesystem::remove(data + "/FLAG");
  EXPECT_EQ(failsWith("C:\\Data\\flag"), ERROR_FILE_NOT_FOUND);

  // A name longer than the host allows is refused as such, not reported missing.
  const std::string longName = "C:\\Data\\" + std::string(300, 'n');
  for (int i = 0; i < 2; ++i) EXPECT_EQ(failsWith(longName), 206u) << i;  // ERROR_FILENAME_EXCED_RANGE

  // The folder itself replaced by a file, then gone.
  std::filesystem::remove_all(data);
  std::ofstream(data) << "not a folder";
  EXPECT_EQ(failsWith("C:\\Data\\flag"), ERROR_PATH_NOT_FOUND);
  std::filesystem::remove(data);
  EXPECT_EQ(failsWith("C:\\Data\\flag"), ERROR_PATH_NOT_FOUND);
  std::filesystem::create_directory(data);
  EXPECT_EQ(failsWith("C:\\Data\\flag"), ERROR_FILE_NOT_FOUND);
}

TEST_F(HostFileUtilTest, WriteNewFileWritesExactlyTheContent) {
  const std::string binary("line1\r\nline2\n\0tail\xff", 19);
  ASSERT_TRUE(CDirUtil::MakeDirPath("C:/Data"));
  ASSERT_TRUE(CFileUtil::WriteNewFile("C:\\Data\\out.bin", binary, false));
  EXPECT_EQ(FileContent(HostPath("C:/Data/out.bin")), binary);

  // Replacing with a shorter text leaves nothing of the old one.
  ASSERT_TRUE(CFileUtil::WriteNewFile("C:/Data/out.bin", "ab", false));
  EXPECT_EQ(FileContent(HostPath("C:/Data/out.bin")), "ab");
  ASSERT_TRUE(CFileUtil::WriteNewFile("C:/Data/out.bin", "cd", true));
  EXPECT_EQ(FileContent(HostPath("C:/Data/out.bin")), "abcd");

  // Names are found without regard to case, with either separator.
  EXPECT_TRUE(CFileUtil::IsFile("c:/DATA/OUT.BIN"));
  EXPECT_EQ(CFileUtil::ReadFullFile("c:\\data\\Out.Bin", 100), "abcd");
}

// New content replaces a file only once it is whole: a write that fails after the file was
// made and partly written (a full disk) leaves the old content, or no file where there was none,
// and nothing beside it. A read-only file is refused as Windows refuses to replace it.
TEST_F(HostFileUtilTest, WriteNewFileThatFailsLeavesTheOldContent) {
  struct Case {
    const char* name;
    const char* old;  // nullptr: no file before
  } cases[] = {{"over an old file", "7"}, {"without one", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(HostPath("C:/Count"));
    ASSERT_TRUE(CDirUtil::MakeDirPath("C:/Count"));
    if (c.old != nullptr) PutFile("C:/Count/n", c.old);
    simwin::AddFault({"WriteNewFileData", {{"path", "C:/Count/n"}}, kDiskFull, 1});
    EXPECT_FALSE(CFileUtil::WriteNewFile("C:/Count/n", "12345678", false));
    EXPECT_EQ(CToolUtil::GetLastErrorCode(), static_cast<unsigned>(kDiskFull));
    EXPECT_EQ(simwin::CallsOf("WriteNewFile").back().result, static_cast<uint32_t>(kDiskFull));
    if (c.old != nullptr) {
      EXPECT_EQ(FileContent(HostPath("C:/Count/n")), c.old);
    } else {
      EXPECT_FALSE(HostExists("C:/Count/n"));
    }
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(HostPath("C:/Count"))) {
      (void)e;
      ++entries;
    }
    EXPECT_EQ(entries, c.old != nullptr ? 1u : 0u);
    ASSERT_TRUE(CFileUtil::WriteNewFile("C:/Count/n", "8", false));
    EXPECT_EQ(FileContent(HostPath("C:/Count/n")), "8");
  }
  ::chmod(HostPath("C:/Count/n").c_str(), 0444);
  EXPECT_FALSE(CFileUtil::WriteNewFile("C:/Count/n", "9", false));
  EXPECT_EQ(CToolUtil::GetLastErrorCode(), static_cast<unsigned>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(FileContent(HostPath("C:/Count/n")), "8");
}

TEST_F(HostFileUtilTest, CopyFileReplacesTheTarget) {
  PutFile("C:/Data/src.txt", "new");
  PutFile("C:/Data/dst.txt", "old and longer");
  ASSERT_TRUE(CFileUtil::CopyFileW("C:/Data/src.txt", "C:\\Data\\dst.txt"));
  EXPECT_EQ(FileContent(HostPath("C:/Data/dst.txt")), "new");
  EXPECT_EQ(FileContent(HostPath("C:/Data/src.txt")), "new");

  EXPECT_FALSE(CFileUtil::CopyFileW("C:/Data/none.txt", "C:/Data/dst.txt"));
  EXPECT_EQ(CToolUtil::GetLastErrorCode(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(FileContent(HostPath("C:/Data/dst.txt")), "new");

  // Onto itself (another spelling of the same name): refused, content kept.
  EXPECT_FALSE(CFileUtil::CopyFileW("C:/Data/src.txt", "c:/data/SRC.TXT"));
  EXPECT_EQ(CToolUtil::GetLastErrorCode(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(FileContent(HostPath("C:/Data/src.txt")), "new");
}

TEST_F(HostFileUtilTest, MakeDirPathCreatesParents) {
  EXPECT_TRUE(CDirUtil::MakeDirPath("C:\\ProgramData\\Orvel\\a\\b"));
  EXPECT_TRUE(CDirUtil::IsDir("C:/ProgramData/Orvel/a/b"));
  EXPECT_TRUE(CDirUtil::MakeDirPath("c:/programdata/orvel/A"));  // exists already
  EXPECT_FALSE(CDirUtil::IsDir("C:/ProgramData/Orvel/missing"));

  PutFile("C:/ProgramData/file", "x");
  EXPECT_FALSE(CDirUtil::MakeDirPath("C:/ProgramData/file"));
  EXPECT_EQ(CToolUtil::GetLastErrorCode(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CDirUtil::MakeDirPath("C:/ProgramData/file/sub"));
  EXPECT_EQ(CToolUtil::GetLastErrorCode(), ERROR_PATH_NOT_FOUND);
}

TEST_F(HostFileUtilTest, RemoveDirRemovesTheWholeTree) {
  PutFile("C:/Tree/a.txt", "a");
  PutFile("C:/Tree/sub/deeper/b.txt", "b");
  ASSERT_TRUE(CDirUtil::MakeDirPath("C:/Tree/empty"));
  EXPECT_TRUE(CDirUtil::RemoveDir("c:\\tree"));
  EXPECT_FALSE(HostExists("C:/Tree"));
  EXPECT_TRUE(CDirUtil::RemoveDir("C:/Tree"));  // gone already

  PutFile("C:/plain.txt", "x");
  EXPECT_FALSE(CDirUtil::RemoveDir("C:/plain.txt"));
  EXPECT_EQ(CToolUtil::GetLastErrorCode(), kNotADir);
  EXPECT_TRUE(HostExists("C:/plain.txt"));
}

// The removal goes on past what it cannot remove and reports the first failure, as the Win32
// host's does: files go as DeleteFile deletes them, so one held open without sharing delete
// stays, with its folder. Links are removed, never followed (windows/tests/Win32HostTest.cpp).
TEST_F(HostFileUtilTest, RemoveDirGoesOnPastWhatStaysAndLeavesWhatLinksLeadTo) {
  PutFile("C:/Elsewhere/keep.txt", "keep");
  PutFile("C:/Tree/a/held.txt", "held");
  PutFile("C:/Tree/a/other.txt", "o");
  PutFile("C:/Tree/b/c.txt", "c");
  PutFile("C:/Tree/readonly.txt", "r");
  ::chmod(HostPath("C:/Tree/readonly.txt").c_str(), 0444);
  std::filesystem::create_directory_symlink(HostPath("C:/Elsewhere"), HostPath("C:/Tree") + "/folderlink");
  std::filesystem::create_symlink(HostPath("C:/Elsewhere/keep.txt"), HostPath("C:/Tree") + "/filelink");

  HANDLE held = CreateFileA("C:\\Tree\\a\\held.txt", GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, NULL);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(CDirUtil::RemoveDir("C:/Tree"));
  EXPECT_EQ(CToolUtil::GetLastErrorCode(), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(HostExists("C:/Tree/a/held.txt"));
  for (const char* gone : {"C:/Tree/a/other.txt", "C:/Tree/b", "C:/Tree/readonly.txt", "C:/Tree/folderlink",
                           "C:/Tree/filelink"}) {
    EXPECT_FALSE(HostExists(gone)) << gone;
  }
  EXPECT_EQ(FileContent(HostPath("C:/Elsewhere/keep.txt")), "keep");

  // Sharing delete, the file is only marked: its name, and so its folder, stay until it closes.
  CloseHandle(held);
  held = CreateFileA("C:\\Tree\\a\\held.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(CDirUtil::RemoveDir("C:/Tree"));
  EXPECT_EQ(CToolUtil::GetLastErrorCode(), 145u);  // ERROR_DIR_NOT_EMPTY
  CloseHandle(held);
  EXPECT_TRUE(CDirUtil::RemoveDir("C:/Tree"));
  EXPECT_FALSE(HostExists("C:/Tree"));

  // A link to a folder, removed as the folder: the link goes, what it leads to stays.
  std::filesystem::create_directory_symlink(HostPath("C:/Elsewhere"), HostPath("C:/Linked"));
  EXPECT_TRUE(CDirUtil::RemoveDir("C:/Linked"));
  EXPECT_FALSE(std::filesystem::is_symlink(HostPath("C:/Linked")));
  EXPECT_EQ(FileContent(HostPath("C:/Elsewhere/keep.txt")), "keep");
}

TEST_F(HostFileUtilTest, RemoveFileAndExecPermission) {
  PutFile("C:/bin/tool.exe", "MZ");
  struct stat st {};
  ASSERT_EQ(::stat(HostPath("C:/bin/tool.exe").c_str(), &st), 0);
  ASSERT_EQ(st.st_mode & 0111, 0u);
  EXPECT_TRUE(CFileUtil::SetExecPremission("C:/bin/TOOL.exe"));
  ASSERT_EQ(::stat(HostPath("C:/bin/tool.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u);
  EXPECT_FALSE(CFileUtil::SetExecPremission("C:/bin/none.exe"));
  EXPECT_EQ(CToolUtil::GetLastErrorCode(), ERROR_FILE_NOT_FOUND);

  EXPECT_TRUE(CFileUtil::RemoveFile("C:\\bin\\tool.exe"));
  EXPECT_FALSE(HostExists("C:/bin/tool.exe"));
}

// Written files carry the clock's time; a copy keeps its source's last write time, as
// CopyFile does (tests/conformance/CopyFileTest.cpp).
TEST_F(HostFileUtilTest, WrittenFilesTakeTheClocksTimeAndCopiesTheirSources) {
  EXPECT_EQ(CFileUtil::GetFileLastModifiedTime("C:/none.txt").ToTime_t(), 0);
  qvt::CClock::Advance(3600 * 1000);
  ASSERT_TRUE(CFileUtil::WriteNewFile("C:/a.txt", "a", false));
  EXPECT_EQ(CFileUtil::GetFileLastModifiedTime("C:/a.txt").ToTime_t(), kStartSecs + 3600);
  qvt::CClock::Advance(60 * 1000);
  ASSERT_TRUE(CFileUtil::WriteNewFile("C:/a.txt", "+", true));
  EXPECT_EQ(CFileUtil::GetFileLastModifiedTime("C:/a.txt").ToTime_t(), kStartSecs + 3660) << "appended";
  qvt::CClock::Advance(60 * 1000);
  ASSERT_TRUE(CFileUtil::CopyFileW("C:/a.txt", "C:/b.txt"));
  EXPECT_EQ(CFileUtil::GetFileLastModifiedTime("C:/b.txt").ToTime_t(), kStartSecs + 3660);
  EXPECT_EQ(CFileUtil::GetFileLastModifiedTime("C:/a.txt").ToTime_t(), kStartSecs + 3660);
}

}  // namespace
}  // namespace hosttest
