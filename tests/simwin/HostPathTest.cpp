// Mapping Windows paths to host files: drive folders, case-insensitive lookup of what exists.
#include <sys/stat.h>

#include "tests/simwin/SimwinTest.h"

namespace simwintest {
namespace {

using SimwinHostPath = SimwinTest;

TEST_F(SimwinHostPath, ExistingComponentsAreFoundWithoutRegardToCase) {
  std::filesystem::create_directories(Dir() + "/C/Program Files/Orvel");
  WriteHostFile("C/Program Files/Orvel/Agent.INI", "x");
  EXPECT_EQ(Dir() + "/C/Program Files/Orvel/Agent.INI", simwin::HostPath("c:\\PROGRAM FILES\\orvel\\agent.ini"));
  EXPECT_EQ(Dir() + "/C/Program Files/Orvel/Agent.INI", simwin::HostPath("C:/program files/ORVEL/Agent.ini"));
}

TEST_F(SimwinHostPath, NewComponentsKeepTheirCase) {
  std::filesystem::create_directories(Dir() + "/C/Data");
  EXPECT_EQ(Dir() + "/C/Data/NewDir/New.Txt", simwin::HostPath("C:\\data\\NewDir\\New.Txt"));
  EXPECT_EQ(Dir() + "/D/Some/Where", simwin::HostPath("d:\\Some\\Where")) << "the drive letter is upper case";
}

TEST_F(SimwinHostPath, FirstMatchInByteOrderWins) {
  // The host file system can hold names Windows would see as one.
  for (const char* name : {"data", "dAtA", "Data", "daTA", "DATA", "dATa", "DaTa", "datA"}) {
    std::filesystem::create_directories(Dir() + "/C/" + name);
  }
  EXPECT_EQ(Dir() + "/C/DATA/x", simwin::HostPath("C:\\data\\x"));
  EXPECT_EQ(Dir() + "/C/DATA", simwin::HostPath("C:\\DaTa"));
  // The folder's listing order must not matter: a second set in another folder.
  for (const char* name : {"lOg.txt", "Log.txt", "LOG.TXT", "log.txt", "LoG.tXt"}) {
    WriteHostFile(std::string("C/DATA/") + name, "");
  }
  EXPECT_EQ(Dir() + "/C/DATA/LOG.TXT", simwin::HostPath("C:\\data\\log.txt"));
}

TEST_F(SimwinHostPath, SeparatorsDotsAndTheDriveRoot) {
  std::filesystem::create_directories(Dir() + "/C/A/B");
  EXPECT_EQ(Dir() + "/C/A/B", simwin::HostPath("C:\\a\\\\b\\"));
  EXPECT_EQ(Dir() + "/C/A/B", simwin::HostPath("C:\\a\\.\\x\\..\\b"));
  EXPECT_EQ(Dir() + "/C", simwin::HostPath("C:\\..\\.."));
  EXPECT_EQ(Dir() + "/C", simwin::HostPath("C:"));
  EXPECT_EQ(Dir() + "/C/A", simwin::HostPath("\\\\?\\C:\\a"));
}

TEST_F(SimwinHostPath, PathsNotOnADriveLetterHaveNone) {
  for (const char* path : {"\\\\server\\share\\x", "relative\\path", "\\\\.\\KyrSecGuard", "\\\\?\\GLOBALROOT\\x",
                           "C:relative", "\\rooted\\x", "1:\\x", ""}) {
    SCOPED_TRACE(path);
    EXPECT_EQ("", simwin::HostPath(path));
  }
}

TEST_F(SimwinHostPath, CreateFileMakesTheFileWhereHostPathSays) {
  std::filesystem::create_directories(Dir() + "/C/Logs");
  HANDLE h = CreateFileA("c:\\LOGS\\Today.log", GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  CloseHandle(h);
  EXPECT_TRUE(std::filesystem::is_regular_file(Dir() + "/C/Logs/Today.log"));
  EXPECT_EQ(Dir() + "/C/Logs/Today.log", simwin::HostPath("C:\\logs\\today.LOG"));
}

TEST_F(SimwinHostPath, AnAnswerKeptForAPathGoesWithItsMachine) {
  std::filesystem::create_directories(Dir() + "/C/Data");
  simwin::HostPathFacts facts;
  EXPECT_EQ(Dir() + "/C/Data/sp", simwin::HostPath("C:\\data\\sp", &facts));
  EXPECT_TRUE(facts.absent);

  // The same path asked again, on another machine whose folder holds the file.
  char other[] = "/tmp/simwin-test-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(other));
  std::filesystem::create_directories(std::string(other) + "/C/DATA");
  std::ofstream(std::string(other) + "/C/DATA/SP") << "1";
  simwin::ResetMachine(other);
  EXPECT_EQ(std::string(other) + "/C/DATA/SP", simwin::HostPath("C:\\data\\sp", &facts));
  EXPECT_FALSE(facts.absent);

  // And back on the first machine, where it is still absent.
  simwin::ResetMachine(Dir());
  EXPECT_EQ(Dir() + "/C/Data/sp", simwin::HostPath("C:\\data\\sp", &facts));
  EXPECT_TRUE(facts.absent);
  std::error_code ec;
  std::filesystem::remove_all(other, ec);
}

TEST_F(SimwinHostPath, MachineFolderAndDriveC) {
  EXPECT_EQ(Dir(), simwin::MachineDir());
  EXPECT_TRUE(std::filesystem::is_directory(Dir() + "/C")) << "drive C exists from the start";
  SetLastError(0);
  EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileA("Q:\\x.txt", GENERIC_READ, 0, NULL, OPEN_ALWAYS, 0, NULL));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError()) << "a drive without a folder is missing";
}

}  // namespace
}  // namespace simwintest
