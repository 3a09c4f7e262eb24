// The machine as a whole: reset, handles, last error, code pages, disk, uptime.
#include <fstream>
#include <set>
#include <thread>

#include "host/Clock.h"
#include "tests/simwin/SimwinTest.h"

namespace simwintest {
namespace {

using SimwinMachine = SimwinTest;

HKEY CreateKey(const char* path) {
  HKEY key = NULL;
  EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL));
  return key;
}

HANDLE CreateFile(const char* path) {
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS, 0,
                         NULL);
  EXPECT_NE(INVALID_HANDLE_VALUE, h);
  return h;
}

TEST_F(SimwinMachine, OpenHandleCountFollowsEveryKindOfHandle) {
  const size_t start = simwin::OpenHandleCount();
  HKEY a = CreateKey("SOFTWARE\\A");
  HKEY b = CreateKey("SOFTWARE\\A");
  HANDLE f = CreateFile("C:\\f.txt");
  HANDLE g = CreateFile("C:\\F.TXT");
  EXPECT_EQ(start + 4, simwin::OpenHandleCount());

  // Failed opens make no handle.
  HKEY missing = NULL;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing", 0, KEY_READ, &missing));
  EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileA("C:\\f.txt", GENERIC_READ, 0, NULL, CREATE_NEW, 0, NULL));
  // Neither do the predefined keys.
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(HKEY_LOCAL_MACHINE));
  EXPECT_EQ(start + 4, simwin::OpenHandleCount());

  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(a));
  EXPECT_TRUE(CloseHandle(b));
  EXPECT_TRUE(CloseHandle(f));
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(reinterpret_cast<HKEY>(g))) << "RegCloseKey closes keys only";
  EXPECT_TRUE(CloseHandle(g));
  EXPECT_EQ(start, simwin::OpenHandleCount());
}

TEST_F(SimwinMachine, HandleValuesAreNeverReused) {
  std::set<uintptr_t> seen;
  for (int i = 0; i < 50; ++i) {
    HKEY key = CreateKey("SOFTWARE\\H");
    HANDLE file = CreateFile("C:\\h.txt");
    for (uintptr_t v : {reinterpret_cast<uintptr_t>(key), reinterpret_cast<uintptr_t>(file)}) {
      EXPECT_NE(0u, v);
      EXPECT_NE(reinterpret_cast<uintptr_t>(INVALID_HANDLE_VALUE), v);
      EXPECT_TRUE(seen.insert(v).second) << "value " << v << " handed out twice";
    }
    RegCloseKey(key);
    CloseHandle(file);
  }
}

TEST_F(SimwinMachine, ResetStartsAFreshMachine) {
  HKEY key = CreateKey("SYSTEM\\Old");
  HANDLE file = CreateFile("C:\\old.txt");
  simwin::AddProcess(simwin::Process{0, "C:/p.exe", "", 0, false});
  simwin::AddFault(simwin::FaultSpec{"RegOpenKeyExA", {}, 5, 0});
  simwin::SetDiskSpace(10, true);

  const std::string fresh = Dir() + "/second/machine";
  simwin::ResetMachine(fresh);

  EXPECT_EQ(fresh, simwin::MachineDir());
  EXPECT_TRUE(std::filesystem::is_directory(fresh + "/C")) << "the folder is made when missing";
  EXPECT_EQ(0u, simwin::OpenHandleCount());
  EXPECT_TRUE(simwin::Calls().empty());
  EXPECT_FALSE(simwin::RegKeyExists("HKLM\\SYSTEM\\Old"));
  EXPECT_EQ(2u, simwin::Processes().size());
  EXPECT_FALSE(simwin::DiskFull());
  EXPECT_GT(simwin::DiskFreeBytes(), 0u);
  HKEY opened = NULL;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &opened))
      << "no fault left over, and the registry is empty";

  // The old machine's handles mean nothing to the new one.
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(file));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(key));
  EXPECT_TRUE(std::filesystem::exists(Dir() + "/C/old.txt")) << "files stay in the old folder";
}

TEST_F(SimwinMachine, LastErrorIsPerThread) {
  SetLastError(11);
  DWORD seenByOther = 0;
  std::thread other([&] {
    seenByOther = GetLastError();
    SetLastError(22);
  });
  other.join();
  EXPECT_EQ(0u, seenByOther);
  EXPECT_EQ(11u, GetLastError());
}

TEST_F(SimwinMachine, AnsiAndOemCodePagesAre1252) {
  for (UINT cp : {static_cast<UINT>(CP_ACP), static_cast<UINT>(CP_OEMCP)}) {
    SCOPED_TRACE(cp);
    WCHAR wide[2] = {};
    ASSERT_EQ(2, MultiByteToWideChar(cp, 0, "\x80\x9F", 2, wide, 2));
    EXPECT_EQ(0x20AC, wide[0]);
    EXPECT_EQ(0x0178, wide[1]);
    char narrow[2] = {};
    ASSERT_EQ(2, WideCharToMultiByte(cp, 0, wide, 2, narrow, 2, NULL, NULL));
    EXPECT_EQ('\x80', narrow[0]);
    EXPECT_EQ('\x9F', narrow[1]);
  }
}

TEST_F(SimwinMachine, DiskSpace) {
  simwin::SetDiskSpace(12345, false);
  EXPECT_EQ(12345u, simwin::DiskFreeBytes());
  EXPECT_FALSE(simwin::DiskFull());
  simwin::SetDiskSpace(0, true);
  EXPECT_EQ(0u, simwin::DiskFreeBytes());
  EXPECT_TRUE(simwin::DiskFull());
}

TEST_F(SimwinMachine, UptimeGrowsWithTheHostClock) {
  qvt::CClock::UseVirtual(1700000000000);
  simwin::SetUptime(5000);
  EXPECT_EQ(5000u, simwin::UptimeMs());
  qvt::CClock::Advance(250);
  EXPECT_EQ(5250u, simwin::UptimeMs());
  EXPECT_EQ(5250u, GetTickCount64());

  // A reset machine booted a while ago and counts on from there.
  simwin::ResetMachine(Dir());
  const uint64_t atReset = simwin::UptimeMs();
  EXPECT_GT(atReset, 60u * 1000);
  qvt::CClock::Advance(1000);
  EXPECT_EQ(atReset + 1000, GetTickCount64());
}

// Without ResetMachine the machine lives in a private folder that goes away at exit. Runs in a
// fresh process so that nothing has made a machine yet.
TEST(SimwinPrivateMachineDeathTest, UsesATemporaryFolderRemovedAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this body again from the top: it takes the note's name from the parent.
  const char* inherited = getenv("SIMWIN_PRIVATE_DIR_NOTE");
  const std::string note =
      inherited ? inherited : ::testing::TempDir() + "simwin-private-dir-" + std::to_string(getpid());
  setenv("SIMWIN_PRIVATE_DIR_NOTE", note.c_str(), 1);
  EXPECT_EXIT(
      {
        const std::string dir = simwin::MachineDir();
        std::ofstream(note) << dir;
        const bool usable = std::filesystem::is_directory(dir + "/C") && simwin::HostPath("C:\\x") == dir + "/C/x";
        std::exit(usable ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  std::string dir;
  std::getline(std::ifstream(note), dir);
  std::remove(note.c_str());
  unsetenv("SIMWIN_PRIVATE_DIR_NOTE");
  EXPECT_EQ(0u, dir.rfind("/tmp/simwin-", 0)) << dir;
  EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
}

}  // namespace
}  // namespace simwintest
