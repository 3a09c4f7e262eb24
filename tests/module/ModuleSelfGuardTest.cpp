// Start, stop and the uninstall-time operations of the module object, as the host sees them.
#include "module/ModuleSelfGuard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SelfGuardUtil/SelfGuardFlags.h"
#include "kernel/SecGuardFilterUser.h"
#include "platform/simwin/SimPrograms.h"
#include "platform/simwin/SimServices.h"
#include "runtime/SelfGuardMain.h"
#include "runtime/SelfGuardWorker.h"
#include "tests/support/ModuleFixture.h"

namespace {

const std::vector<std::string> kHandlerTypes = {
    "T_MSG_PLUGIN_CLIENT_CONFIG", "T_MSG_CHECK", "T_MSG_PUSH_CLIENT_CONF",
    "T_MSG_RESET_PLUGIN_LAUNCH_COUNT"};

int CountLog(const std::string& part) {
  int n = 0;
  for (const auto& line : hostref::LogLines())
    if (line.text.find(part) != std::string::npos) ++n;
  return n;
}

class ModuleSelfGuardTest : public ModuleFixture {
 protected:
  void SetUp() override {
    ModuleFixture::SetUp();
    m_pModule = CSingleton<CModuleSelfGuard>::NewInstance();
    ASSERT_NE(m_pModule, nullptr);
  }
  void TearDown() override {
    if (CSingleton<CModuleSelfGuard>::GetInstance() != nullptr) {
      m_pModule->StopWork();
      CSingleton<CModuleSelfGuard>::RemoveInstance();
    }
    ModuleFixture::TearDown();
  }

  CModuleSelfGuard* m_pModule = nullptr;
};

TEST_F(ModuleSelfGuardTest, ConstructionCreatesTheWorkerAndDestructionRemovesIt) {
  EXPECT_FALSE(m_pModule->IsWork());
  EXPECT_NE(CSingleton<CSelfGuardWorker>::GetInstance(), nullptr);
  CSingleton<CModuleSelfGuard>::RemoveInstance();
  EXPECT_EQ(CSingleton<CModuleSelfGuard>::GetInstance(), nullptr);
  EXPECT_EQ(CSingleton<CSelfGuardWorker>::GetInstance(), nullptr);
}

TEST_F(ModuleSelfGuardTest, StartRegistersTheFourHandlersAndStartsTheMainThread) {
  ASSERT_TRUE(m_pModule->StartWork());
  Settle();
  EXPECT_TRUE(m_pModule->IsWork());
  std::map<std::string, int> handlers = hostref::RegisteredHandlers();
  for (const auto& type : kHandlerTypes) EXPECT_EQ(handlers[type], 1) << type;
  EXPECT_EQ(handlers.size(), kHandlerTypes.size());
  // Registered in exactly this order.
  std::vector<std::string> order;
  for (const auto& call : simwin::CallsOf("AddProtocolHandler"))
    for (const auto& arg : call.args)
      if (arg.first == "type") order.push_back(arg.second);
  EXPECT_EQ(order, kHandlerTypes);
  EXPECT_TRUE(CSingleton<CSelfGuardMain>::GetInstance()->IsThreadRunning());
  EXPECT_NE(CSingleton<CSecGuardFilterUser>::GetInstance(), nullptr);
  EXPECT_TRUE(hostref::HasLog("CSelfGuardMainThread::run Enter", 4));
}

TEST_F(ModuleSelfGuardTest, StartAndStopTwiceChangeNothingTheSecondTime) {
  ASSERT_TRUE(m_pModule->StartWork());
  ASSERT_TRUE(m_pModule->StartWork());
  Settle();
  EXPECT_EQ(simwin::CallsOf("AddProtocolHandler").size(), 4u);
  EXPECT_EQ(CountLog("CSelfGuardMainThread::run Enter"), 1);

  ASSERT_TRUE(m_pModule->StopWork());
  EXPECT_FALSE(m_pModule->IsWork());
  EXPECT_TRUE(hostref::RegisteredHandlers().empty());
  EXPECT_FALSE(CSingleton<CSelfGuardMain>::GetInstance()->IsThreadRunning());
  EXPECT_EQ(CSingleton<CSecGuardFilterUser>::GetInstance(), nullptr);
  EXPECT_TRUE(hostref::HasLog("CSelfGuardMainThread exit", 4));

  ASSERT_TRUE(m_pModule->StopWork());
  EXPECT_FALSE(m_pModule->IsWork());
  EXPECT_EQ(CountLog("CSelfGuardMainThread exit"), 1);
}

TEST_F(ModuleSelfGuardTest, StartAfterStopRegistersNewHandlersAndReusesTheMainObject) {
  ASSERT_TRUE(m_pModule->StartWork());
  Settle();
  CSelfGuardMain* pMain = CSingleton<CSelfGuardMain>::GetInstance();
  ASSERT_TRUE(m_pModule->StopWork());
  EXPECT_EQ(CSingleton<CSelfGuardMain>::GetInstance(), pMain);  // never removed

  ASSERT_TRUE(m_pModule->StartWork());
  Settle();
  EXPECT_TRUE(m_pModule->IsWork());
  EXPECT_EQ(CSingleton<CSelfGuardMain>::GetInstance(), pMain);
  EXPECT_TRUE(pMain->IsThreadRunning());
  EXPECT_EQ(hostref::RegisteredHandlers().size(), kHandlerTypes.size());
  EXPECT_EQ(simwin::CallsOf("AddProtocolHandler").size(), 8u);
  EXPECT_EQ(CountLog("CSelfGuardMainThread::run Enter"), 2);
}

TEST_F(ModuleSelfGuardTest, StopReturnsPromptlyOnVirtualTime) {
  ASSERT_TRUE(m_pModule->StartWork());
  qvt::CClock::Advance(3600 * 1000);
  uint64_t before = qvt::CClock::MonoMs();
  ASSERT_TRUE(m_pModule->StopWork());
  EXPECT_EQ(qvt::CClock::MonoMs(), before);
}

// A failed registration stops the sequence: the handlers after it are never created, the ones
// before it (and the failed one) are removed again, and the main thread does not start.
class RegistrationFailureTest : public ModuleSelfGuardTest,
                                public ::testing::WithParamInterface<size_t> {};

TEST_P(RegistrationFailureTest, UndoesThePartialStart) {
  const size_t failing = GetParam();
  simwin::FaultSpec fault;
  fault.api = "AddProtocolHandler";
  fault.match["type"] = kHandlerTypes[failing];
  fault.error = ERROR_ACCESS_DENIED;
  simwin::AddFault(fault);

  EXPECT_FALSE(m_pModule->StartWork());
  Settle();
  EXPECT_FALSE(m_pModule->IsWork());
  EXPECT_TRUE(hostref::HasLog("AddProtocolHandler fail for " + kHandlerTypes[failing], 2));
  EXPECT_EQ(simwin::CallsOf("AddProtocolHandler").size(), failing + 1);
  EXPECT_TRUE(hostref::RegisteredHandlers().empty());
  EXPECT_FALSE(hostref::HasLog("CSelfGuardMainThread::run Enter"));
  EXPECT_FALSE(CSingleton<CSelfGuardMain>::GetInstance()->IsThreadRunning());
  EXPECT_EQ(CSingleton<CSecGuardFilterUser>::GetInstance(), nullptr);
  EXPECT_FALSE(hostref::HasLog("stop self guard module fail when init"));

  // The host may try again later, and then it works.
  EXPECT_TRUE(m_pModule->StartWork());
  EXPECT_TRUE(m_pModule->IsWork());
}

INSTANTIATE_TEST_SUITE_P(EachHandler, RegistrationFailureTest, ::testing::Values(0, 1, 2, 3));

TEST_F(ModuleSelfGuardTest, MainThreadThatCannotStartUndoesTheStart) {
  simwin::FaultSpec fault;
  fault.api = "startThread";
  fault.error = ERROR_NOT_ENOUGH_MEMORY;
  simwin::AddFault(fault);
  EXPECT_FALSE(m_pModule->StartWork());
  EXPECT_FALSE(m_pModule->IsWork());
  EXPECT_TRUE(hostref::RegisteredHandlers().empty());
  EXPECT_EQ(simwin::CallsOf("AddProtocolHandler").size(), 4u);
}

// A start that fails on the IPC bus or at the thread leaves nothing on the bus: a stopped
// module answers no service-switch request and counts no outage (31 of them would remove the
// driver). The next start registers the client again.
struct StartFault {
  const char* api;
  uint32_t error;
};

void PrintTo(const StartFault& f, std::ostream* os) { *os << f.api; }

class StartFaultTest : public ModuleSelfGuardTest, public ::testing::WithParamInterface<StartFault> {};

TEST_P(StartFaultTest, LeavesNoIpcClientBehind) {
  simwin::FaultSpec fault;
  fault.api = GetParam().api;
  fault.error = GetParam().error;
  simwin::AddFault(fault);
  EXPECT_FALSE(m_pModule->StartWork());
  Settle();
  EXPECT_FALSE(m_pModule->IsWork());
  EXPECT_EQ(hostref::IpcClients().count("self_guard_client"), 0u);

  SetSelfGuardState(SELF_GUARD_STATE_DISABLED);  // installed: outages would count
  hostref::DeliverIpcMessage("T_MSG_SERVICE_SWITCH", R"({"data":{"index":7,"switch":0}})");
  for (int i = 0; i < 5; ++i) hostref::DeliverIpcMessage("T_MSG_IPC_NETWORK_NOTIFY", R"({"network_connect":0})");
  Settle();
  EXPECT_TRUE(hostref::IpcSentMessages().empty());
  EXPECT_FALSE(hostref::HasLog("receive sp message"));
  EXPECT_FALSE(hostref::HasLog("network disconnect count is"));
  EXPECT_EQ(CSingleton<CSelfGuardMain>::GetInstance()->GetIpc().GetDisconnectCount(), 0);

  ASSERT_TRUE(m_pModule->StartWork());
  Settle();
  auto clients = hostref::IpcClients();
  ASSERT_EQ(clients.count("self_guard_client"), 1u);
  EXPECT_EQ(clients["self_guard_client"].size(), 3u);
  hostref::DeliverIpcMessage("T_MSG_SERVICE_SWITCH", R"({"data":{"index":7,"switch":0}})");
  Settle();
  EXPECT_EQ(hostref::IpcSentMessages().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(HostFaults, StartFaultTest,
                         ::testing::Values(StartFault{"RegVirtualClient", ERROR_ACCESS_DENIED},
                                           StartFault{"RegClientMsg", ERROR_ACCESS_DENIED},
                                           StartFault{"startThread", ERROR_NOT_ENOUGH_MEMORY}),
                         [](const ::testing::TestParamInfo<StartFault>& info) {
                           return std::string(info.param.api);
                         });

// Any start takes the agent's clean-shutdown marker, a start that fails too: left behind, it
// would vouch for a crash later in this boot. A start that follows in the same process judges
// the shutdown by the marker it took.
class FailedStartMarkerTest : public ModuleSelfGuardTest, public ::testing::WithParamInterface<StartFault> {};

TEST_P(FailedStartMarkerTest, TakesTheShutdownMarker) {
  const std::string marker = "C:/Program Files/Orvel/client/shutdown";
  simwin::SetUptime(30 * 1000);
  WriteMachineFile(marker, "clean");
  simwin::FaultSpec fault;
  fault.api = GetParam().api;
  fault.error = GetParam().error;
  simwin::AddFault(fault);
  EXPECT_FALSE(m_pModule->StartWork());
  Settle();
  EXPECT_FALSE(MachineFileExists(marker));

  ASSERT_TRUE(m_pModule->StartWork());
  Settle();
  EXPECT_TRUE(hostref::HasLog("os reboot: 1", 4));
  EXPECT_FALSE(hostref::HasLog("unexpected shutdown"));
}

INSTANTIATE_TEST_SUITE_P(HostFaults, FailedStartMarkerTest,
                         ::testing::Values(StartFault{"AddProtocolHandler", ERROR_ACCESS_DENIED},
                                           StartFault{"RegVirtualClient", ERROR_ACCESS_DENIED},
                                           StartFault{"startThread", ERROR_NOT_ENOUGH_MEMORY}),
                         [](const ::testing::TestParamInfo<StartFault>& info) {
                           return std::string(info.param.api);
                         });

class NoTransmitServiceTest : public ModuleSelfGuardTest {
  void ConfigureHost(hostref::HostSetup& setup) override { setup.hasMsgTransmit = false; }
};

TEST_F(NoTransmitServiceTest, StartFailsAtTheFirstRegistration) {
  EXPECT_FALSE(m_pModule->StartWork());
  EXPECT_FALSE(m_pModule->IsWork());
  EXPECT_TRUE(hostref::HasLog("AddProtocolHandler fail for T_MSG_PLUGIN_CLIENT_CONFIG", 2));
  EXPECT_FALSE(hostref::HasLog("AddProtocolHandler fail for T_MSG_CHECK"));
}

// ---------------------------------------------------------------------------------------------
// Uninstall-time operations

struct UninstallCase {
  const char* name;
  const char* hostImage;             // image of this, the agent's service process; "" = none known
  bool updateRunning;                // "BrevantUpdate.exe" runs
  bool otherHostProgram;             // a "Brevant.exe" other than this process runs
  bool allowed;
};

const UninstallCase kUninstallCases[] = {
    {"InRootWhileUpdating", "C:/Program Files/Orvel/bin/Brevant.exe", true, true, true},
    {"RootItself", "C:/Program Files/Orvel", true, false, true},
    {"InRootOtherCase", "c:/PROGRAM FILES/orvel/bin/Brevant.exe", true, false, true},
    {"InRootBackslashes", "C:\\Program Files\\Orvel\\bin\\Brevant.exe", true, false, true},
    {"SiblingWithRootAsPrefix", "C:/Program Files/OrvelX/Brevant.exe", true, false, false},
    {"OutsideWhileUpdating", "D:/Tools/Brevant.exe", true, false, false},
    {"OutsideWithAnotherHost", "D:/Tools/Brevant.exe", false, true, false},
    {"OutsideAlone", "D:/Tools/Brevant.exe", false, false, true},
    {"NoServiceWhileUpdating", "", true, false, false},
    {"NoServiceAlone", "", false, false, true},
};

void PrintTo(const UninstallCase& c, std::ostream* os) { *os << c.name; }

// A driver to remove: installed by this module (state 0), or left from an earlier run of the
// agent (state 1, removed through the uninstall program).
class ModuleUninstallTest : public ModuleSelfGuardTest {
 protected:
  static constexpr const char* kHostProgram = "C:/Program Files/Orvel/bin/Brevant.exe";
  static constexpr const char* kOwnerFile = "C:/Program Files/Orvel/KyrSecGuard/driver_owner.txt";

  void SetUp() override {
    ModuleSelfGuardTest::SetUp();
    WriteMachineFile("C:/Program Files/Orvel/bin/KyrSecGuard64_10.sys", "driver-v1");
    WriteMachineFile(kHostProgram, "host-program");
    WriteMachineFile("C:/ProgramData/Orvel/placeholder", "");
  }
  void InstallDriver() {
    SetSelfGuardState(SELF_GUARD_STATE_OLD_STOPPED);
    std::string text;
    ASSERT_EQ(CSingleton<CSelfGuardWorker>::GetInstance()->InstallSelfGuard(text, false), 0) << text;
    ASSERT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_NORMAL);
    ASSERT_TRUE(DriverRunning());
    hostref::ClearLog();
  }
  void DriverFromAnEarlierRun() {
    WriteMachineFile("C:/Program Files/Orvel/KyrSecGuard/KyrSecGuard64_10.sys", "driver-v1");
    WriteMachineFile(kOwnerFile, kHostProgram);
    simwin::ServiceInfo s;
    s.name = "KyrSecGuard";
    s.imagePath = "\\??\\C:\\Program Files\\Orvel\\KyrSecGuard\\KyrSecGuard64_10.sys";
    s.state = SERVICE_RUNNING;
    simwin::AddService(s);
    SetSelfGuardState(SELF_GUARD_STATE_OLD_STOPPED);
  }
  static bool DriverRunning() {
    std::optional<simwin::ServiceInfo> s = simwin::GetService("KyrSecGuard");
    return s.has_value() && s->state == SERVICE_RUNNING;
  }
};

class UninstallAllowedTest : public ModuleUninstallTest,
                             public ::testing::WithParamInterface<UninstallCase> {};

TEST_P(UninstallAllowedTest, ForcedUninstallRunsOnlyWhenAllowed) {
  const UninstallCase& c = GetParam();
  InstallDriver();
  // The agent's service process is this process (pid 1000); give it the case's image.
  uint32_t error = 0;
  ASSERT_TRUE(simwin::KillProcess(1000, &error));
  simwin::Process self;
  self.pid = 1000;
  self.path = c.hostImage[0] == '\0' ? "D:/Tools/Brevant.exe" : c.hostImage;
  simwin::AddProcess(self);
  simwin::SetCurrentProcessId(1000);
  simwin::SetServiceProcessId(c.hostImage[0] == '\0' ? 0 : 1000);
  if (c.updateRunning) {
    simwin::Process update;
    update.path = "C:/Program Files/Orvel/bin/BrevantUpdate.exe";
    simwin::AddProcess(update);
  }
  if (c.otherHostProgram) {
    simwin::Process other;
    other.pid = 2222;
    other.path = "C:/Program Files/Orvel/bin/Brevant.exe";
    simwin::AddProcess(other);
  }

  EXPECT_EQ(m_pModule->StartSelfGuardModuleForUninstall(), c.allowed);

  EXPECT_EQ(hostref::HasLog("please uninstall self guard or orvel in orvel console", 3), !c.allowed);
  EXPECT_EQ(hostref::HasLog("uninstall self guard error code is 0, error is ", 3), c.allowed);
  // Removed directly, without an uninstall program; or not touched at all.
  EXPECT_EQ(simwin::GetService("KyrSecGuard").has_value(), !c.allowed);
  EXPECT_EQ(simwin::Driver().loaded, !c.allowed);
  EXPECT_EQ(GetSelfGuardState(), c.allowed ? SELF_GUARD_STATE_REMOVED : SELF_GUARD_STATE_NORMAL);
  EXPECT_TRUE(simwin::ProgramStarts().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, UninstallAllowedTest, ::testing::ValuesIn(kUninstallCases),
                         [](const ::testing::TestParamInfo<UninstallCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(ModuleUninstallTest, PlainUninstallSkipsTheCheck) {
  InstallDriver();
  simwin::Process update;
  update.path = "C:/Program Files/Orvel/bin/BrevantUpdate.exe";
  simwin::AddProcess(update);
  simwin::Process other;
  other.path = "C:/Program Files/Orvel/bin/Brevant.exe";
  simwin::AddProcess(other);
  simwin::SetServiceProcessId(0);

  EXPECT_TRUE(m_pModule->UninstallSelfGuardForUninstall());

  EXPECT_FALSE(hostref::HasLog("please uninstall self guard or orvel in orvel console"));
  EXPECT_TRUE(hostref::HasLog("uninstall self guard error code is 0, error is ", 3));
  EXPECT_FALSE(simwin::GetService("KyrSecGuard").has_value());
  EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_REMOVED);
}

TEST_F(ModuleUninstallTest, PlainUninstallOfAnEarlierRunsDriverAsksTheUninstallProgram) {
  DriverFromAnEarlierRun();
  EXPECT_TRUE(m_pModule->UninstallSelfGuardForUninstall());
  ASSERT_EQ(simwin::ProgramStarts().size(), 1u);
  EXPECT_EQ(simwin::ProgramStarts()[0].path, "C:/Program Files/Orvel/bin/UninstallDriver.exe");
  EXPECT_EQ(simwin::ProgramStarts()[0].args, std::vector<std::string>{"--stopdriver"});
  EXPECT_FALSE(simwin::GetService("KyrSecGuard").has_value());
  EXPECT_FALSE(MachineFileExists("C:/Program Files/Orvel/bin/UninstallDriver.exe"));
  EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_REMOVED);
}

TEST_F(ModuleUninstallTest, UninstallThatFailsReturnsFalseAndLogsCodeAndText) {
  DriverFromAnEarlierRun();
  simwin::ProgramBehaviour keeps;
  keeps.output = "driver busy";
  simwin::SetProgram("C:/Program Files/Orvel/bin/UninstallDriver.exe", keeps);
  EXPECT_FALSE(m_pModule->UninstallSelfGuardForUninstall());
  EXPECT_TRUE(hostref::HasLog("uninstall self guard error code is 9, error is driver busy", 3));
  EXPECT_TRUE(DriverRunning());

  // The forced one does not ask the program, and so succeeds.
  EXPECT_TRUE(m_pModule->StartSelfGuardModuleForUninstall());
  EXPECT_FALSE(simwin::GetService("KyrSecGuard").has_value());
  EXPECT_EQ(simwin::ProgramStarts().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Service protection off for an updater: once per process.

TEST_F(ModuleSelfGuardTest, DisableServiceProtectWhileNotProtectingActsOnce) {
  ASSERT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_INIT);
  EXPECT_TRUE(m_pModule->DisableServiceProtectFroUpdate());
  EXPECT_TRUE(hostref::HasLog("self guard is not running, do not to disable sp", 4));
  hostref::ClearLog();
  EXPECT_TRUE(m_pModule->DisableServiceProtectFroUpdate());
  EXPECT_TRUE(hostref::LogLines().empty());
}

TEST_F(ModuleSelfGuardTest, DisableServiceProtectFailureIsNotRetried) {
  SetSelfGuardState(SELF_GUARD_STATE_NORMAL);
  // The driver's device is not open, so the driver cannot accept the request.
  EXPECT_FALSE(m_pModule->DisableServiceProtectFroUpdate());
  EXPECT_TRUE(hostref::HasLog("disable sp fail", 3));
  hostref::ClearLog();
  EXPECT_TRUE(m_pModule->DisableServiceProtectFroUpdate());
  EXPECT_TRUE(hostref::LogLines().empty());
}

}  // namespace
