// Installing the driver through simwin: the service, the device, the driver's configuration,
// the state, the recorded version, the owner file, and every failure code.
#include <gtest/gtest.h>

#include "SelfGuardUtil/LockFile.h"
#include "SelfGuardUtil/SelfGuardFlags.h"
#include "install/InstallSteps.h"
#include "kernel/DriverSecGuard.h"
#include "platform/SecGuardDriverInterface.h"
#include "platform/simwin/SimServices.h"
#include "platform/simwin/SimSystem.h"
#include "runtime/SelfGuardWorker.h"
#include "tests/support/ModuleFixture.h"

namespace {

const char kShipped[] = "C:/Program Files/Orvel/bin/KyrSecGuard64_10.sys";
const char kInstalled[] = "C:\\Program Files\\Orvel\\KyrSecGuard\\KyrSecGuard64_10.sys";
const char kOwnerFile[] = "C:/Program Files/Orvel/KyrSecGuard/driver_owner.txt";
const char kApp[] = "C:/Program Files/Orvel/bin/Brevant.exe";
const char kLock[] = "C:/ProgramData/Orvel/secguard.lock";
const char kConfig[] = "C:/Program Files/Orvel/bin/conf/self_guard_config";

class InstallTest : public ModuleFixture {
 protected:
  void SetUp() override {
    ModuleFixture::SetUp();
    WriteMachineFile(kShipped, "driver-v1");
    WriteMachineFile("C:/ProgramData/Orvel/placeholder", "");
    SetSelfGuardState(SELF_GUARD_STATE_OLD_STOPPED);
  }
  void TearDown() override {
    if (m_pWorker != nullptr) CSingleton<CSelfGuardWorker>::RemoveInstance();
    ModuleFixture::TearDown();
  }
  CSelfGuardWorker* Worker() {
    if (m_pWorker == nullptr) m_pWorker = CSingleton<CSelfGuardWorker>::NewInstance();
    return m_pWorker;
  }
  int Install(std::string* text = nullptr) {
    std::string errText;
    int code = Worker()->InstallSelfGuard(errText, false);
    if (text != nullptr) *text = errText;
    // The lock file is released on every path.
    EXPECT_FALSE(MachineFileExists(kLock));
    CLockFile probe;
    probe.SetPath(kLock);
    EXPECT_TRUE(probe.Lock());
    probe.Unlock();
    return code;
  }
  void AddRunningDriver() {
    simwin::ServiceInfo s;
    s.name = "KyrSecGuard";
    s.imagePath = kInstalled;
    s.state = 4;
    simwin::AddService(s);
  }

  CSelfGuardWorker* m_pWorker = nullptr;
};

TEST_F(InstallTest, CleanInstallLoadsConfiguresAndProtects) {
  std::string text;
  ASSERT_EQ(Install(&text), 0) << text;
  EXPECT_EQ(text, "");
  auto service = simwin::GetService("KyrSecGuard");
  ASSERT_TRUE(service.has_value());
  EXPECT_EQ(service->state, 4u);
  EXPECT_EQ(service->imagePath, std::string("\\??\\") + kInstalled);
  EXPECT_EQ(ReadMachineFile(kInstalled), "driver-v1");
  EXPECT_EQ(ReadMachineFile(kOwnerFile), kApp);

  simwin::DriverState d = simwin::Driver();
  EXPECT_TRUE(d.loaded);
  EXPECT_EQ(d.workMode, 1);
  EXPECT_TRUE(d.serviceProtect);
  EXPECT_TRUE(d.protect);
  EXPECT_EQ(d.servicePid, 1000);
  size_t count = 0;
  const char* const* keys = ProtectedRegistryKeys(count);
  ASSERT_EQ(count, 12u);
  ASSERT_EQ(d.registryPaths.size(), 12u);
  for (size_t i = 0; i < count; ++i) {
    std::string key = keys[i];
    EXPECT_EQ(d.registryPaths[i], std::u16string(key.begin(), key.end())) << i;
  }
  ASSERT_EQ(d.safePaths.size(), 2u);
  EXPECT_EQ(d.safePaths[0], u"\\Device\\HarddiskVolume3\\Program Files\\Orvel\\");
  EXPECT_EQ(d.safePaths[1], u"\\??\\C:\\Program Files\\Orvel\\");

  EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_NORMAL);
  EXPECT_EQ(hostref::ConfigValues().selfGuardVersion, "00_10");
  EXPECT_TRUE(hostref::HasLog("set sp status to 1", 4));

  // Order of the driver requests: work mode, the keys, service protection, both safe-path
  // forms, then protection on.
  std::vector<std::string> order;
  for (const auto& call : simwin::CallsOf("DeviceIoControl"))
    for (const auto& a : call.args)
      if (a.first == "ioctl") order.push_back(a.second);
  std::vector<std::string> expected = {std::to_string(secguard::IOCTL_ADD_SERVICE_PID),
                                       std::to_string(secguard::IOCTL_SET_WORK_MODE)};
  for (int i = 0; i < 12; ++i) expected.push_back(std::to_string(secguard::IOCTL_ADD_REGISTRY_PATH));
  expected.push_back(std::to_string(secguard::IOCTL_SET_SERVICE_PROTECT));
  expected.push_back(std::to_string(secguard::IOCTL_ADD_SAFE_PATH));
  expected.push_back(std::to_string(secguard::IOCTL_ADD_SAFE_PATH));
  expected.push_back(std::to_string(secguard::IOCTL_SET_PROTECT));
  EXPECT_EQ(order, expected);
}

TEST_F(InstallTest, ServiceProtectionStaysOffWhenTheSpFlagIsSet) {
  WriteMachineFile("C:/Program Files/Orvel/client/sp", "1");
  ASSERT_EQ(Install(), 0);
  EXPECT_FALSE(simwin::Driver().serviceProtect);
  EXPECT_EQ(hostref::ExceptionInfo()["disable_sp"], 1u);
  EXPECT_TRUE(hostref::HasLog("set sp status to 0", 4));
}

TEST_F(InstallTest, RunningIdenticalDriverIsOnlyOpenedAndProtected) {
  WriteMachineFile(kInstalled, "driver-v1");
  WriteMachineFile(kOwnerFile, "C:/Other/Brevant.exe");
  AddRunningDriver();
  simwin::ClearCalls();
  ASSERT_EQ(Install(), 0);
  EXPECT_TRUE(simwin::CallsOf("CopyFileW").empty());
  EXPECT_TRUE(simwin::CallsOf("CreateServiceA").empty());
  EXPECT_TRUE(simwin::CallsOf("StartServiceW").empty());
  EXPECT_TRUE(hostref::HasLog("driver is installed, and no need to update", 4));
  EXPECT_EQ(ReadMachineFile(kOwnerFile), kApp);
  EXPECT_TRUE(simwin::Driver().protect);
  EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_NORMAL);
}

TEST_F(InstallTest, InstalledOrDisabledStatesAreShortCuts) {
  struct Case {
    int state;
    const char* text;
  } cases[] = {{0, "self guard is installed"}, {4, "self guard is install, but state is disable"}};
  for (const Case& c : cases) {
    SetSelfGuardState(c.state);
    simwin::ClearCalls();
    std::string text;
    EXPECT_EQ(Install(&text), 0);
    EXPECT_EQ(text, c.text);
    EXPECT_TRUE(simwin::CallsOf("OpenSCManagerW").empty());
    EXPECT_FALSE(hostref::ConfigValues().hasSelfGuardVersion);
    EXPECT_EQ(GetSelfGuardState(), c.state);
  }
}

struct FailureCase {
  const char* name;
  int code;
  const char* text;  // exact error text
  void (*arrange)(InstallTest&);
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

const FailureCase kFailures[] = {
    {"InitialState", 118, "state is 2", [](InstallTest&) { SetSelfGuardState(2); }},
    {"StoppingOldProgram", 118, "state is 6", [](InstallTest&) { SetSelfGuardState(6); }},
    {"DiskOfExactly32Mb", 4, "disk is full",
     [](InstallTest&) { simwin::SetDiskSpace(32ull * 1024 * 1024, false); }},
    {"DesktopWithDesktopSupportOff", 2, "unsupport os",
     [](InstallTest& t) { t.WriteMachineFile(kConfig, "support_desktop_windows=0\n"); }},
    {"ThirtyTwoBitWindows", 2, "unsupport os",
     [](InstallTest&) {
       simwin::OsSettings os;
       os.architecture = 0;
       simwin::SetOs(os);
     }},
    {"Vista", 2, "unsupport os",
     [](InstallTest&) {
       simwin::OsSettings os;
       os.major = 6;
       os.minor = 0;
       simwin::SetOs(os);
     }},
    {"ConflictingSoftware", 6, "conflict software is awhost32.exe",
     [](InstallTest&) {
       simwin::Process p;
       p.path = "C:/Tools/AWHost32.EXE";
       simwin::AddProcess(p);
     }},
    {"NoShippedDriver", 122, "C:/Program Files/Orvel/bin/KyrSecGuard64_10.sys is not exists",
     [](InstallTest&) { std::remove(simwin::HostPath(kShipped).c_str()); }},
    {"CopyFails", 120, "copy file fail, last error code is 5",
     [](InstallTest&) { simwin::AddFault({"CopyFileW", {}, 5, 1}); }},
    {"FolderCannotBeMade", 113, "make dir fail for C:\\Program Files\\Orvel\\KyrSecGuard",
     [](InstallTest&) { simwin::AddFault({"MakeDirPath", {}, 5, 1}); }},
    {"LockHeldElsewhere", 3, "lock fail, error is 32",
     [](InstallTest&) { simwin::AddFault({"CreateFileA", {{"path", kLock}}, 32, 1}); }},
    {"DriverRefusedForItsSignature", 7, "StartService fail, error code is 577",
     [](InstallTest&) {
       simwin::ServiceBehaviour b;
       b.startError = 577;
       simwin::SetServiceBehaviour("KyrSecGuard", b);
     }},
    {"DriverStartAccessDenied", 6, "StartService fail, error code is 5",
     [](InstallTest&) { simwin::AddFault({"StartServiceW", {}, 5, 1}); }},
    {"DriverStartOtherError", 8, "StartService fail, error code is 1275",
     [](InstallTest&) { simwin::AddFault({"StartServiceW", {}, 1275, 1}); }},
    {"WorkModeRefused", 105, "set work mode fail",
     [](InstallTest&) {
       simwin::AddFault({"DeviceIoControl", {{"ioctl", std::to_string(secguard::IOCTL_SET_WORK_MODE)}}, 87, 1});
     }},
    {"ServiceProtectionRefused", 134, "enable self guard service protect fail",
     [](InstallTest&) {
       simwin::AddFault({"DeviceIoControl", {{"ioctl", std::to_string(secguard::IOCTL_SET_SERVICE_PROTECT)}}, 87, 1});
     }},
    {"SafePathRefused", 106, "add safe path fail",
     [](InstallTest&) {
       simwin::AddFault({"DeviceIoControl", {{"ioctl", std::to_string(secguard::IOCTL_ADD_SAFE_PATH)}}, 87, 1});
     }},
    {"ProtectionRefused", 134, "enable self guard fail",
     [](InstallTest&) {
       simwin::AddFault({"DeviceIoControl", {{"ioctl", std::to_string(secguard::IOCTL_SET_PROTECT)}}, 87, 1});
     }},
};

class InstallFailureTest : public InstallTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(InstallFailureTest, GivesItsCodeAndText) {
  const FailureCase& c = GetParam();
  c.arrange(*this);
  std::string text;
  EXPECT_EQ(Install(&text), c.code);
  EXPECT_EQ(text, c.text);
  EXPECT_FALSE(hostref::ConfigValues().hasSelfGuardVersion);
  EXPECT_NE(GetSelfGuardState(), SELF_GUARD_STATE_NORMAL);
}

INSTANTIATE_TEST_SUITE_P(Failures, InstallFailureTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.name); });

TEST_F(InstallTest, AFailedDeviceOpenDoesNotBlockTheNextInstall) {
  simwin::AddFault({"CreateFileA", {{"path", "\\\\.\\KyrSecGuard"}}, 31, 1});
  std::string text;
  EXPECT_NE(Install(&text), 0);
  EXPECT_EQ(text, "open driver fail, error code is 31");
  EXPECT_EQ(Install(&text), 0) << text;
  EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_NORMAL);
  EXPECT_TRUE(simwin::Driver().protect);
}

TEST_F(InstallTest, OsChecksLogWhyExceptOnThirtyTwoBitWindows) {
  WriteMachineFile(kConfig, "support_desktop_windows=0\n");
  EXPECT_EQ(Install(), 2);
  EXPECT_TRUE(hostref::HasLog("not windows server system", 3));
  EXPECT_TRUE(hostref::HasLog("unsupport os, do not install self guard", 3));
}

TEST_F(InstallTest, ThirtyTwoBitWindowsHasNoOsLogLine) {
  simwin::OsSettings os;
  os.architecture = 0;
  simwin::SetOs(os);
  EXPECT_EQ(Install(), 2);
  EXPECT_FALSE(hostref::HasLog("not windows server system"));
  EXPECT_FALSE(hostref::HasLog("get kernel version fail"));
  EXPECT_FALSE(hostref::HasLog("os version:"));
}

TEST_F(InstallTest, DesktopSupportOffStillAcceptsAServer) {
  WriteMachineFile(kConfig, "support_desktop_windows=0\n");
  simwin::OsSettings os;
  os.productType = 3;
  simwin::SetOs(os);
  EXPECT_EQ(Install(), 0);
}

TEST_F(InstallTest, ThirtyThreeMegabytesAreEnough) {
  simwin::SetDiskSpace(33ull * 1024 * 1024, false);
  EXPECT_EQ(Install(), 0);
}

TEST_F(InstallTest, ASignatureRefusalRunsBothDriverErrorChecks) {
  simwin::RegSetDword("HKLM\\SYSTEM\\CurrentControlSet\\services\\KyrSecGuardlog", "driver_entry_error", 577);
  simwin::RegSetDword("HKLM\\SYSTEM\\CurrentControlSet\\services\\KyrSecGuardlog", "driver_memory_leak_cout", 2);
  simwin::ServiceBehaviour b;
  b.startError = 577;
  simwin::SetServiceBehaviour("KyrSecGuard", b);
  EXPECT_EQ(Install(), 7);
  std::vector<std::string> infos;
  for (const auto& m : hostref::SentMessagesOf("T_MSG_KYRSECGUARD_APPERROR")) infos.push_back(m.content);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_NE(infos[0].find("driver entry error:577"), std::string::npos);
  EXPECT_NE(infos[1].find("driver memory leak count:2"), std::string::npos);
}

// A failed enable is rolled back under the installation's lock: the removal inside takes the
// same lock again, and its unlock leaves it to the installation.
TEST_F(InstallTest, AFailedEnableRollsTheDriverBackUnderTheInstallationsLock) {
  struct Case {
    const char* name;
    bool unloadRefused;
    const char* rollbackLog;
  } cases[] = {
      {"rolled back", false, "uninstall self guard driver success when install fail"},
      {"unload refused", true, "uninstall self guard driver fail after install fail, error is SetUnloadRoutine errno:87"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetSelfGuardState(SELF_GUARD_STATE_OLD_STOPPED);
    hostref::ClearLog();
    bool lockedAtRollbackEnd = false;
    hostref::SetLogSink([&](const hostref::LogLine& line) {
      if (line.text.find("when install fail") != std::string::npos ||
          line.text.find("after install fail") != std::string::npos) {
        lockedAtRollbackEnd = MachineFileExists(kLock);
      }
    });
    simwin::AddFault({"DeviceIoControl", {{"ioctl", std::to_string(secguard::IOCTL_ADD_SAFE_PATH)}}, 87, 1});
    if (c.unloadRefused) {
      simwin::AddFault({"DeviceIoControl", {{"ioctl", std::to_string(secguard::IOCTL_SET_UNLOAD_ROUTINE)}}, 87, 1});
    }
    std::string text;
    EXPECT_EQ(Install(&text), 106);
    hostref::SetLogSink(nullptr);
    EXPECT_EQ(text, "add safe path fail");
    EXPECT_TRUE(hostref::HasLog("enable self guard driver fail, error code is 106, error is add safe path fail", 3));
    EXPECT_TRUE(hostref::HasLog(c.rollbackLog, 3));
    EXPECT_TRUE(lockedAtRollbackEnd);
    if (!c.unloadRefused) {
      EXPECT_FALSE(simwin::GetService("KyrSecGuard").has_value());
      EXPECT_FALSE(simwin::Driver().loaded);
      EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_REMOVED);
      EXPECT_FALSE(MachineFileExists(kInstalled));
      continue;
    }
    // The driver stays loaded with protection off, and the state says so.
    EXPECT_TRUE(simwin::Driver().loaded);
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_DISABLED);
  }
}

// An install whose enable and rollback both failed leaves a loaded driver without its
// configuration in state 4. The next install configures that driver, without loading it a
// second time, and rolls it back again when the configuration fails once more; it never
// answers "installed, but disabled" for it.
TEST_F(InstallTest, TheInstallAfterAFailedRollbackConfiguresTheLoadedDriver) {
  struct Case {
    const char* name;
    bool safePathRefusedAgain;
    int code;
    const char* text;
    int stateAfter;
  } cases[] = {
      {"configured", false, 0, "", SELF_GUARD_STATE_NORMAL},
      {"refused again and rolled back", true, 106, "add safe path fail", SELF_GUARD_STATE_REMOVED},
  };
  const std::string workMode = std::to_string(secguard::IOCTL_SET_WORK_MODE);
  const std::string safePath = std::to_string(secguard::IOCTL_ADD_SAFE_PATH);
  const std::string unload = std::to_string(secguard::IOCTL_SET_UNLOAD_ROUTINE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetSelfGuardState(SELF_GUARD_STATE_OLD_STOPPED);
    simwin::AddFault({"DeviceIoControl", {{"ioctl", workMode}}, 87, 1});
    simwin::AddFault({"DeviceIoControl", {{"ioctl", unload}}, 87, 1});
    ASSERT_EQ(Install(), 105);
    ASSERT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_DISABLED);
    ASSERT_TRUE(simwin::Driver().loaded);

    if (c.safePathRefusedAgain) simwin::AddFault({"DeviceIoControl", {{"ioctl", safePath}}, 87, 1});
    simwin::ClearCalls();
    hostref::ClearLog();
    std::string text;
    EXPECT_EQ(Install(&text), c.code);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(GetSelfGuardState(), c.stateAfter);
    EXPECT_TRUE(hostref::HasLog("self guard driver is loaded but not configured, configure it again", 4));
    EXPECT_TRUE(simwin::CallsOf("CreateServiceA").empty());
    EXPECT_TRUE(simwin::CallsOf("StartServiceW").empty());
    EXPECT_TRUE(simwin::CallsOf("CopyFileW").empty());
    const simwin::DriverState d = simwin::Driver();
    if (c.code == 0) {
      EXPECT_TRUE(d.protect);
      EXPECT_EQ(d.workMode, 1);
      EXPECT_EQ(d.registryPaths.size(), 12u);
      EXPECT_EQ(d.safePaths.size(), 2u);
      EXPECT_EQ(hostref::ConfigValues().selfGuardVersion, "00_10");
    } else {
      EXPECT_TRUE(hostref::HasLog("uninstall self guard driver success when install fail", 3));
      EXPECT_FALSE(d.loaded);
      EXPECT_FALSE(simwin::GetService("KyrSecGuard").has_value());
    }
    // Back to what the machine shows: the next install is a plain one.
    EXPECT_EQ(Install(&text), 0);
    EXPECT_EQ(text, c.code == 0 ? "self guard is installed" : "");
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_NORMAL);
    EXPECT_EQ(simwin::Driver().safePaths.size(), 2u);
    // The next case starts from a machine without the driver.
    std::string removal;
    ASSERT_EQ(Worker()->UninstallSelfGuard(removal, true), 0) << removal;
  }
}

// A forced removal refused at the driver's stop whose reopen of the device fails too leaves the
// driver running with no channel to it. The state says the driver waits for its configuration
// (4, not 0), a login does not switch it on, and the next install opens the device and
// configures the driver without loading it again; an install whose open fails leaves it so for
// the one after.
TEST_F(InstallTest, TheInstallAfterARemovalLostTheDeviceOpensAndConfiguresTheDriver) {
  struct Case {
    const char* name;
    bool openRefusedAtTheInstall;
  } cases[] = {{"opened", false}, {"open refused once", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetSelfGuardState(SELF_GUARD_STATE_OLD_STOPPED);
    ASSERT_EQ(Install(), 0);
    simwin::AddFault({"ControlService", {{"name", "KyrSecGuard"}}, ERROR_ACCESS_DENIED, 1});
    simwin::AddFault({"CreateFileA", {{"path", "\\\\.\\KyrSecGuard"}}, ERROR_ACCESS_DENIED, 1});
    std::string text;
    ASSERT_EQ(Worker()->UninstallSelfGuard(text, true), 9);
    ASSERT_TRUE(simwin::Driver().loaded);
    EXPECT_FALSE(IsDriverDeviceOpen());
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_DISABLED);
    EXPECT_TRUE(GetDriverConfigPendingFlag());
    EXPECT_FALSE(Worker()->EnableSelfGuard());
    EXPECT_FALSE(simwin::Driver().serviceProtect);

    simwin::ClearCalls();
    if (c.openRefusedAtTheInstall) {
      simwin::AddFault({"CreateFileA", {{"path", "\\\\.\\KyrSecGuard"}}, ERROR_ACCESS_DENIED, 1});
      EXPECT_EQ(Install(&text), 6);
      EXPECT_EQ(text, "open driver fail, error code is 5");
      EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_DISABLED);
      EXPECT_TRUE(GetDriverConfigPendingFlag());
    }
    EXPECT_EQ(Install(&text), 0);
    EXPECT_EQ(text, "");
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_NORMAL);
    EXPECT_TRUE(IsDriverDeviceOpen());
    EXPECT_FALSE(GetDriverConfigPendingFlag());
    EXPECT_TRUE(simwin::CallsOf("CreateServiceA").empty());
    EXPECT_TRUE(simwin::CallsOf("StartServiceW").empty());
    EXPECT_TRUE(simwin::CallsOf("CopyFileW").empty());
    const simwin::DriverState d = simwin::Driver();
    EXPECT_TRUE(d.protect);
    EXPECT_TRUE(d.serviceProtect);
    // The next case starts from a machine without the driver.
    ASSERT_EQ(Worker()->UninstallSelfGuard(text, true), 0) << text;
  }
}

}  // namespace
