// Paths, owner file, service-protection flag, lock file, conflicts and OS checks.
#include "SelfGuardUtil/SelfGuardUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SelfGuardUtil/LockFile.h"
#include "SelfGuardUtil/OsVersion.h"
#include "SelfGuardUtil/SelfGuardFlags.h"
#include "platform/simwin/SimServices.h"
#include "platform/simwin/SimSystem.h"
#include "tests/support/ModuleFixture.h"

namespace {

const char kDir[] = "C:/Program Files/Orvel/KyrSecGuard";
const char kOwnerFile[] = "C:/Program Files/Orvel/KyrSecGuard/driver_owner.txt";
const char kApp[] = "C:/Program Files/Orvel/bin/Brevant.exe";
const char kSpFile[] = "C:/Program Files/Orvel/client/sp";
const char kLock[] = "C:/ProgramData/Orvel/secguard.lock";

class SelfGuardUtilTest : public ModuleFixture {
 protected:
  void MakeDir() { WriteMachineFile(std::string(kDir) + "/placeholder", ""); }
};

TEST_F(SelfGuardUtilTest, WithoutTheFolderThereIsNoOwner) {
  EXPECT_EQ(GetSelfGuardDir(), kDir);
  EXPECT_EQ(GetDriverOwnerFilePath(), "");
  EXPECT_EQ(GetDriverOwner(), "");
  EXPECT_TRUE(RemoveDriverOwnerFile());
}

TEST_F(SelfGuardUtilTest, OwnerFileReadings) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    bool unreadable;
    std::string owner;
  } cases[] = {
      {"Missing", nullptr, false, std::string(kDir) + "/KyrSecGuard.exe"},
      {"Empty", "", false, ""},
      {"Unreadable", "D:/x/Brevant.exe", true, std::string(kDir) + "/KyrSecGuard.exe"},
      {"NotAPath", "C:/a\0b", false, std::string(kDir) + "/KyrSecGuard.exe"},
      {"UsedAsItStands", " D:/x/Brevant.exe\n", false, " D:/x/Brevant.exe\n"},
  };
  MakeDir();
  EXPECT_EQ(GetDriverOwnerFilePath(), kOwnerFile);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simwin::ClearFaults();
    if (c.content != nullptr) {
      std::string content = c.content;
      if (std::string(c.name) == "NotAPath") content = std::string("C:/a\0b", 6);
      WriteMachineFile(kOwnerFile, content);
    } else {
      ASSERT_TRUE(RemoveDriverOwnerFile());
    }
    if (c.unreadable) simwin::AddFault({"ReadFullFile", {{"path", kOwnerFile}}, 5, 0});
    EXPECT_EQ(GetDriverOwner(), c.owner);
  }
}

TEST_F(SelfGuardUtilTest, OwnerIsWrittenOnlyWhenItNamesAnotherProgram) {
  MakeDir();
  WriteMachineFile(kOwnerFile, kApp);
  simwin::ClearCalls();
  EXPECT_TRUE(WriteDriverOwner());
  EXPECT_TRUE(simwin::CallsOf("WriteNewFile").empty());

  WriteMachineFile(kOwnerFile, "C:/Program Files/Orvel/KyrSecGuard/KyrSecGuard.exe");
  EXPECT_TRUE(WriteDriverOwner());
  EXPECT_EQ(ReadMachineFile(kOwnerFile), kApp);  // exactly the path, no line end
  EXPECT_TRUE(RemoveDriverOwnerFile());
  EXPECT_FALSE(MachineFileExists(kOwnerFile));
}

TEST_F(SelfGuardUtilTest, SpFlagIsSetOnlyByExactlyOne) {
  struct Case {
    const char* content;
    bool set;
  } cases[] = {{"1", true}, {"1\n", false}, {" 1", false}, {"", false}, {"0", false},
               {"11", false}, {"1\r\n", false}};
  EXPECT_FALSE(IsSpFlagFileSet());  // no file
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    WriteMachineFile(kSpFile, c.content);
    EXPECT_EQ(IsSpFlagFileSet(), c.set);
    hostref::ClearLog();
    EXPECT_EQ(IsServiceProtectDisabled(), c.set);
    EXPECT_EQ(hostref::HasLog("sp flag is set", 4), c.set);
  }
  SetServiceProtectDisabledFlag(true);
  EXPECT_TRUE(IsServiceProtectDisabled());
}

TEST_F(SelfGuardUtilTest, LockFileIsExclusiveBetweenHoldersAndGoneAfterUnlock) {
  CLockFile first;
  CLockFile second;
  EXPECT_FALSE(first.Lock());  // no path yet
  first.SetPath(kLock);
  second.SetPath(kLock);
  EXPECT_TRUE(second.Unlock());  // holds nothing
  WriteMachineFile(std::string("C:/ProgramData/Orvel/x"), "");
  ASSERT_TRUE(first.Lock());
  EXPECT_TRUE(first.Lock());  // already held by this thread: taken once more
  SetLastError(0);
  EXPECT_FALSE(second.Lock());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // The inner unlock leaves the lock to the outer holder.
  EXPECT_TRUE(first.Unlock());
  EXPECT_TRUE(MachineFileExists(kLock));
  EXPECT_FALSE(second.Lock());
  EXPECT_TRUE(first.Unlock());
  EXPECT_FALSE(MachineFileExists(kLock));
  EXPECT_TRUE(second.Lock());
  EXPECT_TRUE(second.Unlock());
  EXPECT_EQ(simwin::OpenHandleCount(), 0u);
}

// Within the process the lock keeps threads apart as the file keeps processes apart: another
// thread is refused the same way, and its unlock takes nothing from the holder.
TEST_F(SelfGuardUtilTest, LockFileRefusesAnotherThreadAsItRefusesAnotherProcess) {
  WriteMachineFile(std::string("C:/ProgramData/Orvel/x"), "");
  struct Attempt {
    bool locked = true;
    DWORD error = 0;
    bool unlocked = false;
  };
  auto onAnotherThread = [](CLockFile& lock) {
    Attempt a;
    qvt::CClockEvent done;
    std::thread t = qvt::CClock::SpawnThread(
        [&] {
          SetLastError(0);
          a.locked = lock.Lock();
          a.error = GetLastError();
          a.unlocked = lock.Unlock();
        },
        &done);
    qvt::CClock::Join(t, done);
    return a;
  };
  {
    CLockFile lock;
    lock.SetPath(kLock);
    ASSERT_TRUE(lock.Lock());
    Attempt other = onAnotherThread(lock);
    EXPECT_FALSE(other.locked);
    EXPECT_EQ(other.error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(other.unlocked);
    EXPECT_TRUE(lock.IsHeld());
    EXPECT_TRUE(MachineFileExists(kLock));
    ASSERT_TRUE(lock.Unlock());
    EXPECT_FALSE(MachineFileExists(kLock));

    // Free again, any thread may take it; the one that took it keeps it after it ends.
    Attempt next = onAnotherThread(lock);
    EXPECT_TRUE(next.locked);
    EXPECT_TRUE(next.unlocked);
    EXPECT_FALSE(MachineFileExists(kLock));
    qvt::CClockEvent took;
    std::thread t = qvt::CClock::SpawnThread([&] { EXPECT_TRUE(lock.Lock()); }, &took);
    qvt::CClock::Join(t, took);
    SetLastError(0);
    EXPECT_FALSE(lock.Lock());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(lock.Unlock());
    EXPECT_TRUE(MachineFileExists(kLock));
  }
  // Destruction lets go whoever held it.
  EXPECT_FALSE(MachineFileExists(kLock));
  EXPECT_EQ(simwin::OpenHandleCount(), 0u);
}

// Threads racing for it: never two holders at once.
TEST_F(SelfGuardUtilTest, LockFileHasOneHolderAtATime) {
  WriteMachineFile(std::string("C:/ProgramData/Orvel/x"), "");
  CLockFile lock;
  lock.SetPath(kLock);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> taken{0};
  auto contend = [&] {
    for (int i = 0; i < 200; ++i) {
      if (!lock.Lock()) continue;
      int now = ++inside;
      if (now > most) most = now;
      ++taken;
      --inside;
      lock.Unlock();
    }
  };
  qvt::CClockEvent doneA;
  qvt::CClockEvent doneB;
  std::thread a = qvt::CClock::SpawnThread(contend, &doneA);
  std::thread b = qvt::CClock::SpawnThread(contend, &doneB);
  qvt::CClock::Join(a, doneA);
  qvt::CClock::Join(b, doneB);
  EXPECT_EQ(most.load(), 1);
  EXPECT_GT(taken.load(), 0);
  EXPECT_FALSE(lock.IsHeld());
  EXPECT_FALSE(MachineFileExists(kLock));
}

TEST_F(SelfGuardUtilTest, DriverFileFollowsTheWindowsVersion) {
  struct Case {
    uint32_t major, minor;
    const char* path;
  } cases[] = {
      {10, 0, "C:\\Program Files\\Orvel\\KyrSecGuard\\KyrSecGuard64_10.sys"},
      {6, 3, "C:\\Program Files\\Orvel\\KyrSecGuard\\KyrSecGuard64.sys"},
  };
  for (const Case& c : cases) {
    simwin::OsSettings os;
    os.major = c.major;
    os.minor = c.minor;
    simwin::SetOs(os);
    EXPECT_EQ(GetDriverFilePath(), c.path);
  }
}

TEST_F(SelfGuardUtilTest, BlackProcessIsReportedLowerCased) {
  EXPECT_EQ(FindBlackProcess(), "");
  simwin::Process p;
  p.path = "C:/Tools/AWHost32.EXE";
  simwin::AddProcess(p);
  EXPECT_EQ(FindBlackProcess(), "awhost32.exe");
  EXPECT_TRUE(hostref::HasLog("find black process awhost32.exe", 3));
  EXPECT_EQ(FindConflictDriver(), "");
}

TEST_F(SelfGuardUtilTest, RecordedVersionFollowsTheRunningService) {
  RefreshSelfGuardVersion();
  EXPECT_FALSE(hostref::ConfigValues().hasSelfGuardVersion);
  simwin::ServiceInfo s;
  s.name = "KyrSecGuard";
  s.state = 4;
  simwin::AddService(s);
  RefreshSelfGuardVersion();
  EXPECT_EQ(hostref::ConfigValues().selfGuardVersion, "00_10");
}

struct OsCase {
  const char* name;
  uint32_t major, minor;
  uint16_t sp;
  uint8_t productType;
  uint16_t arch;
  bool native64, atLeast10, atLeast63, server;
};

void PrintTo(const OsCase& c, std::ostream* os) { *os << c.name; }

const OsCase kOsCases[] = {
    {"Win10Desktop", 10, 0, 0, 1, 9, true, true, true, false},
    {"Win10Server", 10, 0, 0, 3, 9, true, true, true, true},
    {"DomainController", 10, 0, 0, 2, 9, true, true, true, false},
    {"Win81Itanium", 6, 3, 0, 1, 6, true, false, true, false},
    {"Win7Sp1", 6, 1, 1, 1, 9, true, false, false, false},
    {"X86", 10, 0, 0, 1, 0, false, true, true, false},
};

class OsVersionTest : public ModuleFixture, public ::testing::WithParamInterface<OsCase> {};

TEST_P(OsVersionTest, QueriesAnswerFromTheMachine) {
  const OsCase& c = GetParam();
  simwin::OsSettings os;
  os.major = c.major;
  os.minor = c.minor;
  os.servicePackMajor = c.sp;
  os.productType = c.productType;
  os.architecture = c.arch;
  simwin::SetOs(os);
  EXPECT_EQ(IsNative64BitSystem(), c.native64);
  EXPECT_EQ(IsOsVersionOrGreater(10, 0, 0), c.atLeast10);
  EXPECT_EQ(IsOsVersionOrGreater(6, 3, 0), c.atLeast63);
  EXPECT_EQ(IsOsVersionOrGreater(6, 1, 1), c.major > 6 || c.minor > 1 || c.sp >= 1);
  EXPECT_EQ(IsWindowsServerSystem(), c.server);
  int major = 0, minor = 0;
  EXPECT_TRUE(GetOsVersion(major, minor));
  EXPECT_EQ(major, static_cast<int>(c.major));
  EXPECT_EQ(minor, static_cast<int>(c.minor));
  EXPECT_TRUE(hostref::HasLog("os version:" + std::to_string(c.major) + "--" + std::to_string(c.minor) +
                              "--" + std::to_string(c.sp), 4));
}

INSTANTIATE_TEST_SUITE_P(Machines, OsVersionTest, ::testing::ValuesIn(kOsCases),
                         [](const ::testing::TestParamInfo<OsCase>& i) { return std::string(i.param.name); });

class MissingEntryPointTest : public ModuleFixture {};

TEST_F(MissingEntryPointTest, VersionQueriesFailAndSaySo) {
  simwin::OsSettings os;
  os.rtlGetVersionMissing = true;
  simwin::SetOs(os);
  int major = 0, minor = 0;
  EXPECT_FALSE(GetOsVersion(major, minor));
  EXPECT_FALSE(IsOsVersionOrGreater(6, 0, 0));
  EXPECT_TRUE(hostref::HasLog("!RtlGetVerson", 4));
  // A lookup that failed is not kept: once the entry point can be found, both queries answer,
  // so one failed lookup does not leave the version unknown for the process's life.
  simwin::SetOs(simwin::OsSettings());
  EXPECT_TRUE(GetOsVersion(major, minor));
  EXPECT_EQ(major, 10);
  EXPECT_TRUE(IsOsVersionOrGreater(10, 0, 0));
}

// Each case in its own process: the entry point, once found, is kept.
class FailedLookupTest : public ModuleFixture,
                         public ::testing::WithParamInterface<std::pair<const char*, uint32_t>> {};

TEST_P(FailedLookupTest, IsTriedAgainAtTheNextQuery) {
  simwin::AddFault({GetParam().first, {}, GetParam().second, 2});
  int major = 0, minor = 0;
  EXPECT_FALSE(GetOsVersion(major, minor));
  EXPECT_FALSE(IsOsVersionOrGreater(10, 0, 0));
  EXPECT_TRUE(GetOsVersion(major, minor));
  EXPECT_TRUE(IsOsVersionOrGreater(10, 0, 0));
}

INSTANTIATE_TEST_SUITE_P(Lookups, FailedLookupTest,
                         ::testing::Values(std::make_pair("GetModuleHandleW", uint32_t{ERROR_MOD_NOT_FOUND}),
                                           std::make_pair("GetProcAddress", uint32_t{ERROR_PROC_NOT_FOUND})),
                         [](const auto& i) { return std::string(i.param.first); });

}  // namespace
