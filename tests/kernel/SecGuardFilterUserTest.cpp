// The driver command channel against simwin's service control manager and driver model.
#include "kernel/SecGuardFilterUser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "host/Clock.h"
#include "host/ToolUtil.h"

#include "platform/SecGuardDriverInterface.h"
#include "platform/simwin/SimServices.h"
#include "tests/support/ModuleFixture.h"

namespace {

const char kImage[] = "C:\\Program Files\\Orvel\\KyrSecGuard\\KyrSecGuard64_10.sys";

std::map<std::string, std::string> Args(const simwin::CallRecord& call) {
  return std::map<std::string, std::string>(call.args.begin(), call.args.end());
}

std::vector<std::map<std::string, std::string>> IoctlCalls() {
  std::vector<std::map<std::string, std::string>> out;
  for (const auto& c : simwin::CallsOf("DeviceIoControl")) out.push_back(Args(c));
  return out;
}

class SecGuardFilterUserTest : public ModuleFixture {
 protected:
  void SetUp() override {
    ModuleFixture::SetUp();
    std::string host = simwin::HostPath(kImage);
    std::string dir = host.substr(0, host.rfind('/'));
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "' && printf driver > '" + host + "'").c_str()), 0);
    m_pDriver = static_cast<CSecGuardFilterUser*>(GetDriverSecGuard());
  }
  void TearDown() override {
    ReleaseDriverSecGuard();
    ModuleFixture::TearDown();
  }
  void AddRunningService() {
    simwin::ServiceInfo s;
    s.name = "KyrSecGuard";
    s.imagePath = kImage;
    s.state = 4;
    simwin::AddService(s);
  }
  bool Open(std::string* errText = nullptr, int* errCode = nullptr) {
    std::string text;
    int code = 0;
    bool ok = m_pDriver->OpenDriver("KyrSecGuard", kImage, text, code);
    if (errText) *errText = text;
    if (errCode) *errCode = code;
    return ok;
  }

  CSecGuardFilterUser* m_pDriver = nullptr;
};

TEST_F(SecGuardFilterUserTest, OpenInstallsRegistersAndStartsTheService) {
  ASSERT_TRUE(Open());
  EXPECT_TRUE(m_pDriver->IsDriverRunning("KyrSecGuard"));
  simwin::DriverState d = simwin::Driver();
  EXPECT_TRUE(d.loaded);
  EXPECT_EQ(d.servicePid, 1000);
  EXPECT_TRUE(hostref::HasLog("service pid is 1000", 4));

  auto opens = simwin::CallsOf("CreateFileA");
  ASSERT_EQ(opens.size(), 1u);
  auto a = Args(opens[0]);
  EXPECT_EQ(a["path"], "\\\\.\\KyrSecGuard");
  EXPECT_EQ(a["access"], "3221225472");     // GENERIC_READ | GENERIC_WRITE
  EXPECT_EQ(a["share"], "3");               // FILE_SHARE_READ | FILE_SHARE_WRITE
  EXPECT_EQ(a["disposition"], "3");         // OPEN_EXISTING
  EXPECT_EQ(a["flags"], "1073741952");      // FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL
  auto ioctls = IoctlCalls();
  ASSERT_EQ(ioctls.size(), 1u);
  EXPECT_EQ(ioctls[0]["ioctl"], std::to_string(0x220038));
  EXPECT_EQ(ioctls[0]["inSize"], "8");
}

TEST_F(SecGuardFilterUserTest, OpenOnARunningServiceOnlyOpensTheDeviceAndSendsThePid) {
  AddRunningService();
  simwin::ClearCalls();
  ASSERT_TRUE(Open());
  EXPECT_TRUE(simwin::CallsOf("CreateServiceA").empty());
  EXPECT_TRUE(simwin::CallsOf("StartServiceW").empty());
  EXPECT_TRUE(simwin::CallsOf("RegCreateKeyExA").empty());
  EXPECT_EQ(simwin::CallsOf("CreateFileA").size(), 1u);
  EXPECT_EQ(IoctlCalls().size(), 1u);

  std::string errText;
  EXPECT_FALSE(Open(&errText));
  EXPECT_EQ(errText, "m_hSecGuardFlt not NULL");
}

TEST_F(SecGuardFilterUserTest, OpenFailureOfTheDeviceGivesTheSystemError) {
  AddRunningService();
  simwin::AddFault({"CreateFileA", {{"path", "\\\\.\\KyrSecGuard"}}, 5, 1});
  std::string errText;
  int errCode = 0;
  EXPECT_FALSE(Open(&errText, &errCode));
  EXPECT_EQ(errCode, 5);
  EXPECT_EQ(errText, "open driver fail, error code is 5");
  EXPECT_TRUE(hostref::HasLog("open driver fail, error code is 5", 3));
  // Without the handle no control request goes out.
  EXPECT_FALSE(m_pDriver->SetProtect(true));
  EXPECT_TRUE(simwin::CallsOf("DeviceIoControl").empty());
  int eventError = 0;
  unsigned char record[secguard::kEventRecordSize];
  EXPECT_FALSE(m_pDriver->GetDriverEvent(record, eventError));
  EXPECT_EQ(eventError, 6);
}

TEST_F(SecGuardFilterUserTest, ConfigurationRequestsReachTheDriver) {
  ASSERT_TRUE(Open());
  EXPECT_TRUE(m_pDriver->SetWorkMode(2));
  EXPECT_TRUE(m_pDriver->SetProtect(true));
  EXPECT_TRUE(m_pDriver->SetServiceProtect(true));
  EXPECT_TRUE(m_pDriver->AddRegistryPath("\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\KyrSecGuard"));
  simwin::DriverState d = simwin::Driver();
  EXPECT_EQ(d.workMode, 2);
  EXPECT_TRUE(d.protect);
  EXPECT_TRUE(d.serviceProtect);
  ASSERT_EQ(d.registryPaths.size(), 1u);
  EXPECT_EQ(d.registryPaths[0], u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\KyrSecGuard");
  EXPECT_TRUE(m_pDriver->SetProtect(false));
  EXPECT_FALSE(simwin::Driver().protect);

  simwin::SetDriverQueryValues(7, 0, 42);
  bool flag = false;
  EXPECT_TRUE(m_pDriver->QueryDriverFlagA(flag));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(m_pDriver->QueryDriverFlagB(flag));
  EXPECT_FALSE(flag);
  DWORD value = 0;
  EXPECT_TRUE(m_pDriver->QueryDriverValue(&value));
  EXPECT_EQ(value, 42u);
  EXPECT_TRUE(m_pDriver->NotifyDriver());
  EXPECT_TRUE(m_pDriver->PrepareConfig());

  // The 4-byte inputs, as the driver expects them.
  for (const auto& call : IoctlCalls()) {
    if (call.at("ioctl") == std::to_string(0x220008) || call.at("ioctl") == std::to_string(0x220030) ||
        call.at("ioctl") == std::to_string(0x22001C)) {
      EXPECT_EQ(call.at("inSize"), "4");
    }
  }
}

TEST_F(SecGuardFilterUserTest, SafePathOnDriveDGoesInDeviceFormThenNtForm) {
  ASSERT_TRUE(Open());
  EXPECT_TRUE(m_pDriver->AddSafePath("D:\\Orvel"));
  simwin::DriverState d = simwin::Driver();
  ASSERT_EQ(d.safePaths.size(), 2u);
  EXPECT_EQ(d.safePaths[0], u"\\Device\\HarddiskVolume4\\Orvel\\");
  EXPECT_EQ(d.safePaths[1], u"\\??\\D:\\Orvel\\");
  auto ioctls = IoctlCalls();
  ASSERT_GE(ioctls.size(), 2u);
  // (length + 1) * 2 bytes: the NUL travels with the text.
  EXPECT_EQ(ioctls[ioctls.size() - 2]["inSize"], std::to_string((30 + 1) * 2));
  EXPECT_EQ(ioctls[ioctls.size() - 1]["inSize"], std::to_string((13 + 1) * 2));

  EXPECT_TRUE(m_pDriver->AddOtherPath("C:\\Temp\\"));
  d = simwin::Driver();
  ASSERT_EQ(d.otherPaths.size(), 2u);
  EXPECT_EQ(d.otherPaths[0], u"\\Device\\HarddiskVolume3\\Temp\\");
  EXPECT_EQ(d.otherPaths[1], u"\\??\\C:\\Temp\\");
}

TEST_F(SecGuardFilterUserTest, PathsWithoutADriveLetterOrTooLongAreRefusedWithoutASend) {
  ASSERT_TRUE(Open());
  simwin::ClearCalls();
  EXPECT_FALSE(m_pDriver->AddSafePath("\\\\server\\share\\Orvel"));
  EXPECT_FALSE(m_pDriver->AddSafePath(""));
  EXPECT_FALSE(m_pDriver->AddSafePath("1:\\x"));
  EXPECT_FALSE(m_pDriver->AddSafePath("C:\\" + std::string(300, 'a')));
  EXPECT_FALSE(m_pDriver->AddRegistryPath(std::string(260, 'r')));
  EXPECT_TRUE(simwin::CallsOf("DeviceIoControl").empty());
  EXPECT_TRUE(simwin::Driver().safePaths.empty());
}

TEST_F(SecGuardFilterUserTest, GetDriverEventHandsOutOneRecordPerCall) {
  ASSERT_TRUE(Open());
  unsigned char record[secguard::kEventRecordSize];
  int errCode = -1;
  // Nothing queued: the call succeeds with 0 bytes, which is no event and no error.
  EXPECT_FALSE(m_pDriver->GetDriverEvent(record, errCode));
  EXPECT_EQ(errCode, 0);

  std::vector<uint8_t> queued(secguard::kEventRecordSize, 0);
  queued[4] = 7;
  queued[2143] = 0x5A;
  ASSERT_TRUE(simwin::QueueDriverEvent(queued));
  // Whatever the buffer held is overwritten: the main loop does not clear it first.
  std::memset(record, 0xAB, sizeof record);
  EXPECT_TRUE(m_pDriver->GetDriverEvent(record, errCode));
  EXPECT_EQ(errCode, 0);
  EXPECT_EQ(std::memcmp(record, queued.data(), queued.size()), 0);
  EXPECT_EQ(simwin::Driver().queued, 0u);

  simwin::AddFault({"DeviceIoControl", {{"ioctl", std::to_string(0x220028)}}, 31, 1});
  EXPECT_FALSE(m_pDriver->GetDriverEvent(record, errCode));
  EXPECT_EQ(errCode, 31);
}

TEST_F(SecGuardFilterUserTest, UninstallUnloadsStopsAndDeletes) {
  ASSERT_TRUE(Open());
  std::string errText;
  ASSERT_TRUE(m_pDriver->UninstallDriver("KyrSecGuard", errText)) << errText;
  EXPECT_FALSE(simwin::GetService("KyrSecGuard").has_value());
  EXPECT_FALSE(simwin::Driver().loaded);
  EXPECT_EQ(simwin::OpenHandleCount(), 0u);
  // The channel can open again afterwards.
  EXPECT_TRUE(Open());
}

TEST_F(SecGuardFilterUserTest, UninstallWithoutServiceDoesNothing) {
  std::string errText;
  EXPECT_TRUE(m_pDriver->UninstallDriver("KyrSecGuard", errText));
  EXPECT_TRUE(hostref::HasLog("UnInstallDriverExists KyrSecGuard", 4));
  EXPECT_TRUE(simwin::CallsOf("DeviceIoControl").empty());
  EXPECT_TRUE(simwin::CallsOf("CreateFileA").empty());
}

TEST_F(SecGuardFilterUserTest, UninstallWithAnUnopenableDeviceStillStopsAndDeletes) {
  AddRunningService();
  simwin::AddFault({"CreateFileA", {{"path", "\\\\.\\KyrSecGuard"}}, 5, 1});
  std::string errText;
  // The driver never got its unload request, so the stop is refused.
  EXPECT_FALSE(m_pDriver->UninstallDriver("KyrSecGuard", errText));
  EXPECT_EQ(errText, "Driver StopService failed name:KyrSecGuard");

  simwin::AddFault({"CreateFileA", {{"path", "\\\\.\\KyrSecGuard"}}, 5, 1});
  simwin::SetServiceState("KyrSecGuard", 1);
  EXPECT_TRUE(m_pDriver->UninstallDriver("KyrSecGuard", errText));
  EXPECT_EQ(errText, "CreateFileA Fail KyrSecGuard, 5");
  EXPECT_FALSE(simwin::GetService("KyrSecGuard").has_value());
}

TEST_F(SecGuardFilterUserTest, UnloadRefusedKeepsTheHandle) {
  ASSERT_TRUE(Open());
  simwin::AddFault({"DeviceIoControl", {{"ioctl", std::to_string(0x220024)}}, 1, 1});
  std::string errText;
  EXPECT_FALSE(m_pDriver->UninstallDriver("KyrSecGuard", errText));
  EXPECT_EQ(errText, "SetUnloadRoutine errno:1");
  EXPECT_TRUE(m_pDriver->SetProtect(true));  // still open
}

// The unload was accepted and the handle closed, but the service manager refused the stop: the
// driver still runs, so the channel opens it again and keeps reaching it.
TEST_F(SecGuardFilterUserTest, StopRefusedAfterTheUnloadReopensTheDevice) {
  ASSERT_TRUE(Open());
  simwin::AddFault({"ControlService", {}, 5, 1});
  std::string errText;
  EXPECT_FALSE(m_pDriver->UninstallDriver("KyrSecGuard", errText));
  EXPECT_EQ(errText, "Driver StopService failed name:KyrSecGuard");
  EXPECT_TRUE(m_pDriver->SetProtect(true));
  EXPECT_EQ(simwin::OpenHandleCount(), 1u) << "only the device, opened again";

  // The next removal goes all the way.
  EXPECT_TRUE(m_pDriver->UninstallDriver("KyrSecGuard", errText)) << errText;
  EXPECT_FALSE(simwin::GetService("KyrSecGuard").has_value());
  EXPECT_EQ(simwin::OpenHandleCount(), 0u);
}

// ---------------------------------------------------------------------------------------------
// After a failed device open

struct FailedOpenCase {
  const char* label;
  // Makes one device open fail, in the operation under test.
  std::function<void(CSecGuardFilterUser*)> fail;
};

void PrintTo(const FailedOpenCase& c, std::ostream* os) { *os << c.label; }

class SecGuardFilterUserFailedOpenTest : public SecGuardFilterUserTest,
                                         public ::testing::WithParamInterface<FailedOpenCase> {};

TEST_P(SecGuardFilterUserFailedOpenTest, TheNextOpenSucceeds) {
  AddRunningService();
  simwin::AddFault({"CreateFileA", {{"path", "\\\\.\\KyrSecGuard"}}, 31, 1});
  GetParam().fail(m_pDriver);
  const auto opens = simwin::CallsOf("CreateFileA");
  ASSERT_FALSE(opens.empty());
  ASSERT_EQ(opens.back().result, 31u) << "the open was tried and failed";

  std::string errText;
  int errCode = -1;
  EXPECT_TRUE(Open(&errText, &errCode)) << errText;
  EXPECT_EQ(errCode, 0);
  EXPECT_EQ(errText, "");
  EXPECT_TRUE(m_pDriver->SetProtect(true));
  EXPECT_TRUE(simwin::Driver().protect);
  EXPECT_EQ(simwin::OpenHandleCount(), 1u) << "only the device";
}

INSTANTIATE_TEST_SUITE_P(
    Where, SecGuardFilterUserFailedOpenTest,
    ::testing::Values(FailedOpenCase{"OpenDriver",
                                     [](CSecGuardFilterUser* driver) {
                                       std::string text;
                                       int code = 0;
                                       EXPECT_FALSE(driver->OpenDriver("KyrSecGuard", kImage, text, code));
                                       EXPECT_EQ(text, "open driver fail, error code is 31");
                                     }},
                      FailedOpenCase{"UninstallDriver",
                                     [](CSecGuardFilterUser* driver) {
                                       std::string text;
                                       // Without its unload request the driver refuses the stop;
                                       // the open tried again after it fails too.
                                       simwin::AddFault({"CreateFileA", {{"path", "\\\\.\\KyrSecGuard"}}, 31, 1});
                                       EXPECT_FALSE(driver->UninstallDriver("KyrSecGuard", text));
                                       EXPECT_EQ(text, "Driver StopService failed name:KyrSecGuard");
                                     }}),
    [](const ::testing::TestParamInfo<FailedOpenCase>& i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------------------------
// A driver removed by other means

struct RemovedCase {
  const char* label;
  void (*remove)();
};

void PrintTo(const RemovedCase& c, std::ostream* os) { *os << c.label; }

class SecGuardFilterUserRemovedTest : public SecGuardFilterUserTest,
                                      public ::testing::WithParamInterface<RemovedCase> {};

TEST_P(SecGuardFilterUserRemovedTest, OpenClosesTheOldHandleAndOpensAgain) {
  ASSERT_TRUE(Open());
  GetParam().remove();
  ASSERT_FALSE(simwin::Driver().loaded);
  EXPECT_FALSE(m_pDriver->SetProtect(true)) << "the old handle reaches nothing";

  std::string errText;
  int errCode = -1;
  EXPECT_TRUE(Open(&errText, &errCode)) << errText;
  EXPECT_EQ(errCode, 0);
  EXPECT_TRUE(hostref::HasLog("driver KyrSecGuard is gone, close its old handle", 4));
  EXPECT_TRUE(m_pDriver->IsDriverRunning("KyrSecGuard"));
  EXPECT_TRUE(m_pDriver->SetProtect(true));
  EXPECT_TRUE(simwin::Driver().protect);
  EXPECT_EQ(simwin::OpenHandleCount(), 1u) << "the old handle was closed";
}

INSTANTIATE_TEST_SUITE_P(
    How, SecGuardFilterUserRemovedTest,
    ::testing::Values(RemovedCase{"UninstallProgram", [] { ASSERT_TRUE(simwin::RemoveService("KyrSecGuard")); }},
                      RemovedCase{"StoppedOnly", [] { simwin::SetServiceState("KyrSecGuard", SERVICE_STOPPED); }}),
    [](const ::testing::TestParamInfo<RemovedCase>& i) { return std::string(i.param.label); });

TEST_F(SecGuardFilterUserTest, HandleIsKeptWhenTheServiceManagerCannotTell) {
  ASSERT_TRUE(Open());
  simwin::AddFault({"OpenSCManagerW", {}, 5, 1});
  std::string errText;
  EXPECT_FALSE(Open(&errText));
  EXPECT_EQ(errText, "m_hSecGuardFlt not NULL");
  EXPECT_TRUE(m_pDriver->SetProtect(true)) << "still open";
}

TEST_F(SecGuardFilterUserTest, UninstallAfterRemovalAndReinstallByOthersGoesThrough) {
  ASSERT_TRUE(Open());
  ASSERT_TRUE(simwin::RemoveService("KyrSecGuard"));
  // Someone installs the service again and leaves it stopped.
  simwin::ServiceInfo s;
  s.name = "KyrSecGuard";
  s.imagePath = kImage;
  simwin::AddService(s);
  std::string errText;
  EXPECT_TRUE(m_pDriver->UninstallDriver("KyrSecGuard", errText)) << errText;
  EXPECT_EQ(errText, "CreateFileA Fail KyrSecGuard, 2");
  EXPECT_FALSE(simwin::GetService("KyrSecGuard").has_value());
  EXPECT_EQ(simwin::OpenHandleCount(), 0u);
}

// ---------------------------------------------------------------------------------------------
// A channel destroyed at StopWork and created again by the next StartWork of the same process

TEST_F(SecGuardFilterUserTest, TheNextChannelTakesOverTheDeviceAndItsRemovalClosesIt) {
  ASSERT_TRUE(Open());
  ReleaseDriverSecGuard();
  EXPECT_EQ(simwin::OpenHandleCount(), 1u) << "the device stays open for the driver's sake";
  EXPECT_TRUE(IsDriverDeviceOpen());
  simwin::ClearCalls();

  m_pDriver = static_cast<CSecGuardFilterUser*>(GetDriverSecGuard());
  EXPECT_TRUE(m_pDriver->SetProtect(true));
  EXPECT_TRUE(simwin::Driver().protect);
  std::string errText;
  EXPECT_FALSE(Open(&errText));
  EXPECT_EQ(errText, "m_hSecGuardFlt not NULL");
  EXPECT_TRUE(simwin::CallsOf("CreateFileA").empty()) << "no second handle";

  // The process's only handle is the one the unload request goes through and that is closed.
  ASSERT_TRUE(m_pDriver->UninstallDriver("KyrSecGuard", errText)) << errText;
  EXPECT_FALSE(simwin::Driver().loaded);
  EXPECT_FALSE(simwin::GetService("KyrSecGuard").has_value());
  EXPECT_EQ(simwin::OpenHandleCount(), 0u);

  // Nothing is left for the channel after it: its first request finds no device, and an open
  // makes a fresh handle.
  ReleaseDriverSecGuard();
  EXPECT_FALSE(IsDriverDeviceOpen());
  m_pDriver = static_cast<CSecGuardFilterUser*>(GetDriverSecGuard());
  EXPECT_FALSE(m_pDriver->SetProtect(true));
  ASSERT_TRUE(Open(&errText)) << errText;
  EXPECT_EQ(simwin::CallsOf("CreateFileA").size(), 1u);
  EXPECT_TRUE(m_pDriver->SetProtect(true));
  EXPECT_EQ(simwin::OpenHandleCount(), 1u);
}

// The driver removed by the uninstall program while no channel existed: the handle taken over
// reaches nothing, and the next open closes it before it opens the new driver.
TEST_F(SecGuardFilterUserTest, AHandleTakenOverFromARemovedDriverIsClosedAtTheNextOpen) {
  ASSERT_TRUE(Open());
  ReleaseDriverSecGuard();
  ASSERT_TRUE(simwin::RemoveService("KyrSecGuard"));
  m_pDriver = static_cast<CSecGuardFilterUser*>(GetDriverSecGuard());
  EXPECT_FALSE(m_pDriver->SetProtect(true));

  std::string errText;
  EXPECT_TRUE(Open(&errText)) << errText;
  EXPECT_TRUE(hostref::HasLog("driver KyrSecGuard is gone, close its old handle", 4));
  EXPECT_TRUE(m_pDriver->SetProtect(true));
  EXPECT_EQ(simwin::OpenHandleCount(), 1u) << "the old handle was closed";
}

// ---------------------------------------------------------------------------------------------
// Requests the driver pends

TEST_F(SecGuardFilterUserTest, PendedRequestsAreWaitedForAndTheirEventsClosed) {
  ASSERT_TRUE(Open());
  std::vector<uint8_t> queued(secguard::kEventRecordSize, 0x21);
  ASSERT_TRUE(simwin::QueueDriverEvent(queued));
  simwin::SetDriverQueryValues(0, 0, 42);
  simwin::ClearCalls();
  simwin::PendDriverRequests(3);

  unsigned char record[secguard::kEventRecordSize] = {};
  int errCode = -1;
  EXPECT_TRUE(m_pDriver->GetDriverEvent(record, errCode));
  EXPECT_EQ(errCode, 0);
  EXPECT_EQ(std::memcmp(record, queued.data(), queued.size()), 0);
  EXPECT_TRUE(m_pDriver->SetProtect(true));
  EXPECT_TRUE(simwin::Driver().protect);
  DWORD value = 0;
  EXPECT_TRUE(m_pDriver->QueryDriverValue(&value));
  EXPECT_EQ(value, 42u);

  EXPECT_EQ(simwin::PendingRequests(), 0u);
  EXPECT_EQ(simwin::CallsOf("GetOverlappedResult").size(), 3u);
  for (const auto& call : IoctlCalls()) EXPECT_EQ(call.at("overlapped"), "1");
  EXPECT_EQ(simwin::CallsOf("CreateEventA").size(), 3u);
  EXPECT_EQ(simwin::OpenHandleCount(), 1u) << "every event was closed";
}

TEST_F(SecGuardFilterUserTest, FailedWaitOrEventGivesItsErrorAndLeavesNoEvent) {
  ASSERT_TRUE(Open());
  simwin::PendDriverRequests(1);
  simwin::AddFault({"GetOverlappedResult", {}, 1117, 1});
  unsigned char record[secguard::kEventRecordSize];
  int errCode = 0;
  EXPECT_FALSE(m_pDriver->GetDriverEvent(record, errCode));
  EXPECT_EQ(errCode, 1117);

  simwin::AddFault({"CreateEventA", {}, 8, 1});
  simwin::ClearCalls();
  EXPECT_FALSE(m_pDriver->SetProtect(true));
  EXPECT_TRUE(simwin::CallsOf("DeviceIoControl").empty());
  EXPECT_EQ(GetLastError(), 8u);

  std::string errText;
  EXPECT_TRUE(m_pDriver->UninstallDriver("KyrSecGuard", errText)) << errText;
  EXPECT_EQ(simwin::OpenHandleCount(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Threads

TEST_F(SecGuardFilterUserTest, EventPumpDoesNotWaitForAnOpenUnderWay) {
  AddRunningService();
  qvt::CClockEvent opened;
  bool openResult = false;
  std::thread opener = qvt::CClock::SpawnThread([&] { openResult = Open(); }, &opened);
  Settle();  // the opener sleeps its 50 ms with the lock held
  ASSERT_FALSE(opened.IsSet());

  std::vector<uint8_t> queued(secguard::kEventRecordSize, 0x33);
  ASSERT_TRUE(simwin::QueueDriverEvent(queued));
  const uint64_t before = qvt::CClock::MonoMs();
  unsigned char record[secguard::kEventRecordSize];
  int errCode = -1;
  EXPECT_TRUE(m_pDriver->GetDriverEvent(record, errCode));
  EXPECT_EQ(qvt::CClock::MonoMs(), before) << "no time passed";

  qvt::CClock::Join(opener, opened);
  EXPECT_TRUE(openResult);
}

// The event pump reads the handle while another thread opens and then removes the driver.
TEST_F(SecGuardFilterUserTest, RequestsFromAnotherThreadWhileOpeningAndRemoving) {
  AddRunningService();
  qvt::CClockEvent done;
  bool sawOpen = false;
  bool sawClosed = false;
  std::thread pump = qvt::CClock::SpawnThread(
      [&] {
        unsigned char record[secguard::kEventRecordSize];
        int errCode = ERROR_INVALID_HANDLE;
        // Runs alongside the open, without a clock wait, until the new handle shows.
        for (long i = 0; i < 50000000 && errCode == ERROR_INVALID_HANDLE; ++i) {
          m_pDriver->GetDriverEvent(record, errCode);
        }
        sawOpen = errCode == 0;
        for (int i = 0; i < 1000 && !sawClosed; ++i) {
          sawClosed = !m_pDriver->SetServiceProtect(false);
          qvt::CToolUtil::msleep(1);
        }
      },
      &done);
  EXPECT_TRUE(Open());
  std::string errText;
  EXPECT_TRUE(m_pDriver->UninstallDriver("KyrSecGuard", errText)) << errText;
  qvt::CClock::Join(pump, done);
  EXPECT_TRUE(sawOpen);
  EXPECT_TRUE(sawClosed);
  EXPECT_EQ(simwin::OpenHandleCount(), 0u);
}

}  // namespace
