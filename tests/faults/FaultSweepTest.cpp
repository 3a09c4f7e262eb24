// Every call a flow makes, failed in turn (one ctest case per flow): each faulted run must keep
// the invariants, and the next step, run without faults, must do what the machine allows.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/simwin/SimEventLog.h"
#include "reboot/BookkeepingScramble.h"
#include "tests/faults/FlowSupport.h"
#include "tests/support/DriverRecord.h"

namespace faultsweep {
namespace {

// ---------------------------------------------------------------------------------------------
// Arrangements

// After start-up: no earlier installation was found, the module waits for commands (state 1).
void ModuleLoadedNothingInstalled() {
  AgentInstalled();
  CSingleton<CModuleSelfGuard>::NewInstance();
  SetSelfGuardState(SELF_GUARD_STATE_OLD_STOPPED);
}

// The driver as this process installed it: loaded, configured, protecting (state 0).
void ModuleProtecting() {
  ModuleLoadedNothingInstalled();
  if (RunTask("install", "arrange") != 0 || GetSelfGuardState() != SELF_GUARD_STATE_NORMAL) {
    Fail("the arrangement's install failed");
  }
  hostref::ClearSentMessages();
}

void AddService(uint32_t state) {
  simwin::ServiceInfo s;
  s.name = "KyrSecGuard";
  s.imagePath = "\\??\\C:\\Program Files\\Orvel\\KyrSecGuard\\KyrSecGuard64_10.sys";
  s.state = state;
  simwin::AddService(s);
}

// The driver an earlier run of the agent installed, owned by `owner`, running.
void DriverFromAnEarlierRun(const std::string& owner) {
  AgentInstalled();
  WriteFile(kInstalled, "driver-v1");
  WriteFile(kOwnerFile, owner);
  AddService(SERVICE_RUNNING);
}

// A new install that succeeds and protects.
void ExpectInstallWorks(const std::string& when) {
  const int code = RunTask("install", "next-install");
  SWEEP_CHECK(code == 0, "the install " + when + " answers " + std::to_string(code));
  SWEEP_CHECK(GetSelfGuardState() == SELF_GUARD_STATE_NORMAL,
              "the install " + when + " leaves state " + std::to_string(GetSelfGuardState()));
  CheckStateAgrees("after the install " + when);
  CheckLockFree("after the install " + when);
}

// Findings left, each waiting for a decision on the intended behaviour, or a limit of the model.
const std::vector<KnownException> kKnown = {
    // The protected registry keys are sent without a look at each result, and no error code
    // stands for a key the driver did not take: failing the install on it needs a new code.
    {"", "lacks protected registry keys", "registry keys sent without a look at the results"},
    // RtlGetVersion does not fail on Windows. Failed in the middle of an install, the driver's
    // file name flips to the one of older Windows between the copy and the service's creation,
    // and the service keeps the wrong image path; each step asks the version afresh. An install
    // retried at once starts that service again and fails (8); the removal after it deletes the
    // stopped service, and the install after that works.
    {"RtlGetVersion", "answers 8", "the driver file name is asked afresh at each step"},
};

// The update operation switches service protection off once per process: a failed attempt is
// recorded as done, so a retry answers true while the driver still protects its service. The
// behaviour is intended (a module test pins it); retrying needs a decision.
const std::vector<KnownException> kKnownUpdate = {
    {"", "retried without faults it answers true", "a failed attempt counts as done"},
    {"", "state 0 but the driver is not configured", "the flag says off, the driver says on"},
};

// ---------------------------------------------------------------------------------------------
// Install, uninstall, force uninstall: server tasks run by the worker

int g_nCode = -1;

Flow TaskFlow(const char* name, const char* cmd, void (*arrange)()) {
  Flow f;
  f.name = name;
  f.known = kKnown;
  f.arrange = arrange;
  f.run = [cmd] {
    OnHostThread(
        cmd,
        [cmd] {
          Worker()->AddTask(SelfGuardTask{"t1", "1", cmd});
          Worker()->DoTasks(nullptr);
        },
        30 * 60 * 1000);
  };
  f.check = [cmd] {
    g_nCode = CheckAnswered("t1", AnswerLost());
    CheckLockFree(std::string("after the ") + cmd);
    CheckStateAgrees(std::string("after the ") + cmd);
    if (g_nCode == 0 && std::string(cmd) == "install") {
      SWEEP_CHECK(GetSelfGuardState() == SELF_GUARD_STATE_NORMAL, "a successful install leaves state " +
                                                                   std::to_string(GetSelfGuardState()));
    }
    if (g_nCode == 0 && std::string(cmd) != "install") {
      SWEEP_CHECK(!simwin::Driver().loaded, "a successful removal leaves the driver loaded");
    }
  };
  f.next = [cmd] {
    const std::string c = cmd;
    if (g_nCode != 0) {
      const int again = RunTask(c, "t2");
      SWEEP_CHECK(again == 0, "the " + c + " retried without faults answers " + std::to_string(again));
      CheckLockFree("after the retry");
      CheckStateAgrees("after the retry");
    }
    if (c == "install") {
      // However the install ended, the driver it leaves can be removed, and installed again.
      const int removal = RunTask("uninstall", "next-uninstall");
      SWEEP_CHECK(removal == 0, "the uninstall after the install answers " + std::to_string(removal));
      SWEEP_CHECK(!simwin::Driver().loaded, "the uninstall after the install leaves the driver loaded");
      CheckLockFree("after the uninstall after the install");
      CheckStateAgrees("after the uninstall after the install");
      ExpectInstallWorks("after the uninstall after the install");
      return;
    }
    ExpectInstallWorks("after the " + c);
  };
  return f;
}

// The two longest flows run as two ctest cases each, so that each stays short under the
// sanitizers.
class FaultSweepHalf : public ::testing::TestWithParam<size_t> {};

TEST_P(FaultSweepHalf, Install) { Sweep(TaskFlow("install", "install", ModuleLoadedNothingInstalled), GetParam(), 2); }

TEST(FaultSweep, Uninstall) { Sweep(TaskFlow("uninstall", "uninstall", ModuleProtecting)); }

TEST(FaultSweep, ForceUninstall) {
  Sweep(TaskFlow("force uninstall", "force_uninstall", ModuleProtecting));
}

// ---------------------------------------------------------------------------------------------
// Removal of an earlier stand-alone installation, as the main thread runs it at start-up

TEST(FaultSweep, StartUpRemoval) {
  Flow f;
  f.known = kKnown;
  f.name = "start-up removal";
  f.arrange = [] {
    DriverFromAnEarlierRun(kOldProgram);
    WriteFile(kOldProgram, "old-program");
    simwin::Process p;
    p.path = kOldProgram;
    p.cmdline = "\"C:\\Program Files\\Orvel\\KyrSecGuard\\KyrSecGuard.exe\"";
    simwin::AddProcess(p);
    CSingleton<CModuleSelfGuard>::NewInstance();
  };
  f.run = [] {
    OnHostThread("the start-up removal", [] {
      std::string text;
      g_nCode = Worker()->RemoveOldSelfGuard(text);
    }, 30 * 60 * 1000);
  };
  f.check = [] {
    SWEEP_CHECK(RemovalCodes().count(g_nCode) == 1, "code " + std::to_string(g_nCode) + " not of the tables");
    CheckLockFree("after the start-up removal");
    CheckStateAgrees("after the start-up removal");
    if (g_nCode == 0) SWEEP_CHECK(!simwin::Driver().loaded, "a successful removal leaves the driver loaded");
  };
  f.next = [] {
    if (g_nCode != 0) {
      // The main thread tries again twelve hours later.
      int again = -1;
      OnHostThread("the retried start-up removal", [&again] {
        std::string text;
        again = Worker()->RemoveOldSelfGuard(text);
      }, 30 * 60 * 1000);
      SWEEP_CHECK(again == 0, "the start-up removal retried without faults gives " + std::to_string(again));
      CheckLockFree("after the retry");
    }
    ExpectInstallWorks("after the start-up removal");
  };
  Sweep(f);
}

// ---------------------------------------------------------------------------------------------
// Relaunch after a reboot: the module starts shortly after boot and loads the driver again

bool g_bStarted = false;
bool g_bStopPrompt = true;

void StopModule() {
  const uint64_t before = qvt::CClock::MonoMs();
  const bool stopped = Module()->StopWork();
  g_bStopPrompt = stopped && qvt::CClock::MonoMs() == before;
}

void CheckStopped(const std::string& when) {
  SWEEP_CHECK(g_bStopPrompt, "StopWork did not return at once " + when);
  SWEEP_CHECK(hostref::RegisteredHandlers().empty(), "handlers stay registered " + when);
  CheckLockFree(when);
}

// With the driver protecting and the main loop running, a blocked attempt reaches the server.
void ExpectEventReported(const std::string& when) {
  hostref::ClearSentMessages();
  simwin::QueueDriverEvent(MakeDriverRecord(secguard::EVENT_UNLINK, 4321));  // always reported
  RunFor(5000);
  SWEEP_CHECK(!hostref::SentMessagesOf("T_MSG_KYRSECGUARD_EVENT").empty(),
              "a driver event " + when + " does not reach the server");
}

// The module started again without faults: it reaches its loop, and an install task is done.
void ExpectRestartWorks(const std::string& when) {
  SetConfigReceivedFlag(true);
  if (!Module()->IsWork()) {
    SWEEP_CHECK(Module()->StartWork(), "StartWork without faults fails " + when);
  }
  // Long enough for the twelve-hour pause of a start-up removal that failed.
  RunFor(5000);
  Worker()->AddTask(SelfGuardTask{"next-install", "1", "install"});
  for (int i = 0; i < 13 * 60 && Answers("next-install").empty(); ++i) RunFor(60 * 1000);
  const int code = CheckAnswered("next-install");
  SWEEP_CHECK(code == 0, "an install " + when + " answers " + std::to_string(code));
  SWEEP_CHECK(GetSelfGuardState() == SELF_GUARD_STATE_NORMAL,
              "an install " + when + " leaves state " + std::to_string(GetSelfGuardState()));
  CheckStateAgrees("after the install " + when);
  // A registration that failed in the faulted start is made by this one, once.
  SWEEP_CHECK(hostref::MtCallbackCount() == 1, std::to_string(hostref::MtCallbackCount()) +
                                                   " exception-information callbacks registered " + when);
  ExpectEventReported("after the install " + when);
  StopModule();
}

const char kRelaunchList[] =
    R"({"plugins":[{"pluginName":"kyrsecguard","path":"KyrSecGuard/KyrSecGuard.exe","count":3}]})";

// Half a minute after a boot, with the driver this host program installed in an earlier boot:
// stopped, its volatile registration gone.
void BootedWithTheDriverInstalled() {
  DriverFromAnEarlierRun(kHostProgram);
  WriteFile(kOldProgram, "old-program");
  simwin::StopAllServices();
  simwin::SetServiceState("FltMgr", SERVICE_RUNNING);  // a boot-start driver
  simwin::RegDropVolatileKeys();
  simwin::SetUptime(30 * 1000);
  WriteFile(std::string(kClient) + "/plugin_launch_config", ScrambleBookkeeping(kRelaunchList));
}

void WriteCounter(const char* name, const char* count) {
  WriteFile(std::string(kClient) + "/" + name, ScrambleBookkeeping(count));
}

std::string ReadCounter(const char* name) {
  std::ifstream in(simwin::HostPath(std::string(kClient) + "/" + name), std::ios::binary);
  return ScrambleBookkeeping(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

// The module started shortly after the boot; `check` adds what the arrangement demands.
Flow RelaunchFlow(const char* name, void (*arrange)(), std::function<void()> check = nullptr) {
  Flow f;
  f.known = kKnown;
  f.name = name;
  f.arrange = arrange;
  f.run = [] {
    g_bStarted = Module()->StartWork();
    hostref::Settle();
    RunFor(10 * 1000);
  };
  f.check = [check] {
    const bool relaunched = g_bStarted && hostref::HasLog("launch self guard success after restart");
    if (relaunched) {
      SWEEP_CHECK(GetSelfGuardState() == SELF_GUARD_STATE_NORMAL,
                  "a successful relaunch leaves state " + std::to_string(GetSelfGuardState()));
    }
    if (check) check();
    CheckStateAgrees("after the relaunch", 0);
    // The driver relaunched under a fault goes on to report what it blocks.
    if (relaunched && GetSelfGuardState() == SELF_GUARD_STATE_NORMAL) ExpectEventReported("after the relaunch");
    StopModule();
    CheckStopped("after the relaunch");
  };
  f.next = [] { ExpectRestartWorks("after the relaunch"); };
  return f;
}

// After a clean shutdown the driver is relaunched.
TEST_P(FaultSweepHalf, RelaunchAfterReboot) {
  Sweep(RelaunchFlow("relaunch after reboot",
                     [] {
                       BootedWithTheDriverInstalled();
                       WriteFile(std::string(kClient) + "/shutdown", "clean");
                       CSingleton<CModuleSelfGuard>::NewInstance();
                     }),
        GetParam(), 2);
}

// After a power loss, with no marker: the disk check, the System log, the crash-dump settings
// and the plug-in's run time all decide. The machine's last crash lies two days back (its
// records and its dump are still there) and the driver has proved stable, so the fault-free run
// relaunches it.
TEST_P(FaultSweepHalf, RelaunchAfterAnUncleanShutdown) {
  Sweep(RelaunchFlow("relaunch after an unclean shutdown", [] {
    BootedWithTheDriverInstalled();
    simwin::CrashControlSettings dumps;
    dumps.crashDumpEnabled = 7;
    dumps.dumpFile = "%SystemRoot%\\MEMORY.DMP";
    dumps.minidumpDir = "%SystemRoot%\\Minidump";
    simwin::SetCrashControl(dumps);
    const uint32_t now = static_cast<uint32_t>(qvt::CClock::WallMs() / 1000);
    simwin::UncleanShutdown old;
    old.stopError = true;
    old.shutdownTime = now - 2 * 86400;
    old.bootTime = old.shutdownTime + 40;
    simwin::RecordBootAfterUncleanShutdown(old);
    simwin::EventLogEntry lost;
    lost.eventId = 6008;
    lost.timeGenerated = now - 30;
    simwin::AddEventLogRecord(lost);
    WriteFile(std::string(kClient) + "/plugin_runtime.data",
              R"({"kyrsecguard":{"version":"3.0.0.1000","runtime":800}})");
    CSingleton<CModuleSelfGuard>::NewInstance();
  }), GetParam(), 2);
}

INSTANTIATE_TEST_SUITE_P(FaultSweep, FaultSweepHalf, ::testing::Values(0, 1));

// At a launch limit, after a clean shutdown: whatever fails, the driver is not relaunched and
// the counts stay.
struct LimitCase {
  const char* name;
  const char* count;  // the driver's launches, of 3 allowed
  const char* total;  // the day's launches, of 10 allowed
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class FaultSweepLimit : public ::testing::TestWithParam<LimitCase> {};

LimitCase g_limit;

TEST_P(FaultSweepLimit, RelaunchAtTheLimit) {
  g_limit = GetParam();
  Sweep(RelaunchFlow(
      g_limit.name,
      [] {
        BootedWithTheDriverInstalled();
        WriteFile(std::string(kClient) + "/shutdown", "clean");
        WriteCounter("kyrsecguard", g_limit.count);
        WriteCounter("total_plugin_launch_count", g_limit.total);
        CSingleton<CModuleSelfGuard>::NewInstance();
      },
      [] {
        SWEEP_CHECK(!hostref::HasLog("begin to launch sp"), std::string("relaunched ") + g_limit.name);
        SWEEP_CHECK(ReadCounter("kyrsecguard") == g_limit.count,
                    "the driver's count " + ReadCounter("kyrsecguard") + " after no relaunch");
        SWEEP_CHECK(ReadCounter("total_plugin_launch_count") == g_limit.total,
                    "the day's count " + ReadCounter("total_plugin_launch_count") + " after no relaunch");
      }));
}

INSTANTIATE_TEST_SUITE_P(FaultSweep, FaultSweepLimit,
                         ::testing::Values(LimitCase{"with its count used up", "3", "4"},
                                           LimitCase{"with the day's launches used up", "1", "11"}),
                         [](const ::testing::TestParamInfo<LimitCase>& info) {
                           return info.index == 0 ? std::string("CountUsedUp") : std::string("DayUsedUp");
                         });

// ---------------------------------------------------------------------------------------------
// StartWork and StopWork

TEST(FaultSweep, StartWork) {
  Flow f;
  f.known = kKnown;
  f.name = "StartWork";
  f.arrange = [] {
    AgentInstalled();
    simwin::SetUptime(3600 * 1000);
    CSingleton<CModuleSelfGuard>::NewInstance();
  };
  f.run = [] {
    g_bStarted = Module()->StartWork();
    hostref::Settle();
    SetConfigReceivedFlag(true);
    RunFor(5000);
  };
  f.check = [] {
    SWEEP_CHECK(g_bStarted == Module()->IsWork(), "StartWork's answer and IsWork disagree");
    if (!g_bStarted) {
      SWEEP_CHECK(hostref::RegisteredHandlers().empty(), "a failed start leaves handlers registered");
      SWEEP_CHECK(hostref::IpcClients().empty(), "a failed start leaves an IPC client registered");
    }
    CheckStateAgrees("after StartWork");
    StopModule();
    CheckStopped("after StartWork");
    SWEEP_CHECK(hostref::IpcClients().empty(), "StopWork leaves an IPC client registered");
  };
  f.next = [] { ExpectRestartWorks("after StartWork"); };
  Sweep(f);
}

TEST(FaultSweep, StopWork) {
  Flow f;
  f.known = kKnown;
  f.name = "StopWork";
  f.arrange = [] {
    AgentInstalled();
    simwin::SetUptime(3600 * 1000);
    CSingleton<CModuleSelfGuard>::NewInstance();
    SetConfigReceivedFlag(true);
    if (!Module()->StartWork()) Fail("the arrangement's StartWork failed");
    RunFor(5000);
    Worker()->AddTask(SelfGuardTask{"arrange", "1", "install"});
    RunFor(10000);
    if (GetSelfGuardState() != SELF_GUARD_STATE_NORMAL) Fail("the arrangement's install failed");
  };
  f.run = [] { StopModule(); };
  f.check = [] {
    CheckStopped("after StopWork");
    SWEEP_CHECK(hostref::IpcClients().empty(), "StopWork leaves an IPC client registered");
  };
  f.next = [] {
    // Started again in the same process, the module goes on reporting the driver's events.
    SWEEP_CHECK(Module()->StartWork(), "StartWork after StopWork fails");
    RunFor(5000);
    simwin::QueueDriverEvent(MakeDriverRecord(secguard::EVENT_UNLINK, 4321));  // always reported
    RunFor(5000);
    SWEEP_CHECK(!hostref::SentMessagesOf("T_MSG_KYRSECGUARD_EVENT").empty(),
                "after StopWork and StartWork the driver's events no longer reach the server");
    StopModule();
  };
  Sweep(f);
}

// ---------------------------------------------------------------------------------------------
// The uninstall-time and update operations, in a process that loaded the module for them

bool g_bOk = false;

Flow UninstallTimeFlow(const char* name, bool (CModuleSelfGuard::*op)()) {
  Flow f;
  f.name = name;
  f.known = kKnown;
  f.arrange = [] {
    DriverFromAnEarlierRun(kHostProgram);
    CSingleton<CModuleSelfGuard>::NewInstance();
  };
  f.run = [op] { OnHostThread("the operation", [op] { g_bOk = (Module()->*op)(); }, 30 * 60 * 1000); };
  f.check = [] {
    CheckLockFree("after the operation");
    CheckStateAgrees("after the operation");
    if (g_bOk) SWEEP_CHECK(!simwin::Driver().loaded, "the operation succeeded but the driver is loaded");
  };
  f.next = [op] {
    if (!g_bOk) {
      bool again = false;
      OnHostThread("the operation again", [op, &again] { again = (Module()->*op)(); }, 30 * 60 * 1000);
      SWEEP_CHECK(again, "the operation retried without faults fails");
    }
    SetSelfGuardState(SELF_GUARD_STATE_REMOVED);
    ExpectInstallWorks("after the operation");
  };
  return f;
}

TEST(FaultSweep, StartSelfGuardModuleForUninstall) {
  Sweep(UninstallTimeFlow("StartSelfGuardModuleForUninstall", &CModuleSelfGuard::StartSelfGuardModuleForUninstall));
}

TEST(FaultSweep, UninstallSelfGuardForUninstall) {
  Sweep(UninstallTimeFlow("UninstallSelfGuardForUninstall", &CModuleSelfGuard::UninstallSelfGuardForUninstall));
}

TEST(FaultSweep, DisableServiceProtectFroUpdate) {
  Flow f;
  f.known = kKnownUpdate;
  f.name = "DisableServiceProtectFroUpdate";
  f.arrange = ModuleProtecting;
  f.run = [] { g_bOk = Module()->DisableServiceProtectFroUpdate(); };
  f.check = [] {
    if (g_bOk) SWEEP_CHECK(!simwin::Driver().serviceProtect, "true, but the driver's service protection is on");
    CheckStateAgrees("after the operation");
  };
  f.next = [] {
    if (!g_bOk) {
      const bool again = Module()->DisableServiceProtectFroUpdate();
      SWEEP_CHECK(!again || !simwin::Driver().serviceProtect,
                  "retried without faults it answers true, but the driver's service protection is on");
    }
  };
  Sweep(f);
}

}  // namespace
}  // namespace faultsweep
