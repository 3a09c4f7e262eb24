// Removing the driver through simwin: the two ways (uninstall program or direct removal), the
// old program's processes, the checks after the uninstall program and their timing, the choice
// of the uninstall program, every failure code, the states passed through and the lock file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SelfGuardUtil/LockFile.h"
#include "SelfGuardUtil/SelfGuardFlags.h"
#include "kernel/DriverSecGuard.h"
#include "SelfGuardUtil/SelfGuardUtil.h"
#include "platform/SecGuardDriverInterface.h"
#include "platform/simwin/SimPrograms.h"
#include "platform/simwin/SimServices.h"
#include "runtime/SelfGuardWorker.h"
#include "tests/support/ModuleFixture.h"

namespace {

const char kShipped[] = "C:/Program Files/Orvel/bin/KyrSecGuard64_10.sys";
const char kSgDir[] = "C:/Program Files/Orvel/KyrSecGuard";
const char kInstalled[] = "C:/Program Files/Orvel/KyrSecGuard/KyrSecGuard64_10.sys";
const char kOwnerFile[] = "C:/Program Files/Orvel/KyrSecGuard/driver_owner.txt";
const char kHostProgram[] = "C:/Program Files/Orvel/bin/Brevant.exe";
const char kCopy[] = "C:/Program Files/Orvel/bin/UninstallDriver.exe";
const char kOldProgram[] = "C:/Program Files/Orvel/KyrSecGuard/KyrSecGuard.exe";
const char kLock[] = "C:/ProgramData/Orvel/secguard.lock";
const char kLeakKey[] = "HKLM\\SYSTEM\\CurrentControlSet\\services\\KyrSecGuardlog";
const char kCgroup[] = "/sys/fs/cgroup/orvel/children";

// How far the removal's thread is let run between two looks at the machine.
constexpr uint64_t kStepMs = 100;

struct Result {
  int code = -1;
  std::string text;
  uint64_t elapsedMs = 0;  // virtual time the operation took
};

class UninstallTest : public ModuleFixture {
 public:
  static int64_t AddOldProgram(const std::string& path, const std::string& cmdline, bool refusesKill = false) {
    simwin::Process p;
    p.path = path;
    p.cmdline = cmdline;
    p.refusesKill = refusesKill;
    return simwin::AddProcess(p);
  }
  static void SetProgram(const std::string& path, const std::string& action, const std::string& output = "",
                         uint64_t runForMs = 0, uint32_t startError = 2) {
    simwin::ProgramBehaviour b;
    b.action = action;
    b.output = output;
    b.runForMs = runForMs;
    b.startError = startError;
    simwin::SetProgram(path, b);
  }

 protected:
  void SetUp() override {
    ModuleFixture::SetUp();
    WriteMachineFile(kShipped, "driver-v1");
    WriteMachineFile(kHostProgram, "host-program");
    WriteMachineFile("C:/ProgramData/Orvel/placeholder", "");
    SetSelfGuardState(SELF_GUARD_STATE_OLD_STOPPED);
    hostref::SetLogSink([this](const hostref::LogLine&) { NoteState(); });
  }
  void TearDown() override {
    if (m_pWorker != nullptr) CSingleton<CSelfGuardWorker>::RemoveInstance();
    ModuleFixture::TearDown();
  }

  CSelfGuardWorker* Worker() {
    if (m_pWorker == nullptr) m_pWorker = CSingleton<CSelfGuardWorker>::NewInstance();
    return m_pWorker;
  }

  // The driver as the module installs it: running, protecting, owned by the host program,
  // state 0. Records made on the way are dropped.
  void InstallDriver() {
    std::string text;
    ASSERT_EQ(Worker()->InstallSelfGuard(text, false), 0) << text;
    ASSERT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_NORMAL);
    ASSERT_TRUE(DriverRunning());
    ASSERT_EQ(ReadMachineFile(kOwnerFile), kHostProgram);
    hostref::ClearLog();
    hostref::ClearSentMessages();
    simwin::ClearCalls();
  }
  // The driver this host program installed in an earlier run of the agent: running and owned
  // by it, not opened by this process, state 1. Removal takes the uninstall program's way.
  void DriverFromAnEarlierRun() {
    WriteMachineFile(kInstalled, "driver-v1");
    SetOwner(kHostProgram);
    AddRunningDriver();
    ASSERT_TRUE(DriverRunning());
    SetSelfGuardState(SELF_GUARD_STATE_OLD_STOPPED);
  }
  void SetOwner(const std::string& owner) { WriteMachineFile(kOwnerFile, owner); }

  static bool DriverRunning() {
    std::optional<simwin::ServiceInfo> s = simwin::GetService("KyrSecGuard");
    return s.has_value() && s->state == SERVICE_RUNNING;
  }
  static bool ServiceExists() { return simwin::GetService("KyrSecGuard").has_value(); }
  // A running driver left by someone else.
  static void AddRunningDriver() {
    simwin::ServiceInfo s;
    s.name = "KyrSecGuard";
    s.imagePath = "\\??\\C:\\Program Files\\Orvel\\KyrSecGuard\\KyrSecGuard64_10.sys";
    s.state = SERVICE_RUNNING;
    simwin::AddService(s);
  }
  // The removal recorded the empty version, as it does once the driver is gone.
  static bool VersionCleared() {
    hostref::ConfigRecord c = hostref::ConfigValues();
    return c.hasSelfGuardVersion && c.selfGuardVersion.empty();
  }
  static bool SgDirExists() { return std::filesystem::is_directory(simwin::HostPath(kSgDir)); }

  // The states passed through: looked at on every log line and every time the removal waits.
  void NoteState() {
    std::lock_guard<std::mutex> lk(m_statesLock);
    int state = GetSelfGuardState();
    if (m_states.empty() || m_states.back() != state) m_states.push_back(state);
  }
  std::vector<int> States() {
    std::lock_guard<std::mutex> lk(m_statesLock);
    return m_states;
  }

  // Runs `op` on a host thread, as the main thread or the IPC thread would.
  void Begin(std::function<int(std::string&)> op) {
    {
      std::lock_guard<std::mutex> lk(m_statesLock);
      m_states.clear();
    }
    NoteState();
    m_result = Result();
    m_beginMs = qvt::CClock::MonoMs();
    m_finished.Reset();
    m_thread = qvt::CClock::SpawnThread(
        [this, op] {
          const uint64_t start = qvt::CClock::MonoMs();
          m_result.code = op(m_result.text);
          m_result.elapsedMs = qvt::CClock::MonoMs() - start;
        },
        &m_finished);
    Settle();
    NoteState();
  }
  void BeginUninstall(bool force) {
    Begin([this, force](std::string& text) { return Worker()->UninstallSelfGuard(text, force); });
  }
  // Lets `ms` of virtual time pass (or less, when the removal ends first).
  void RunFor(uint64_t ms) {
    for (uint64_t passed = 0; passed < ms && !m_finished.IsSet(); passed += kStepMs) {
      qvt::CClock::Advance(kStepMs);
      Settle();
      NoteState();
    }
  }
  Result Finish() {
    RunFor(600000);
    EXPECT_TRUE(m_finished.IsSet()) << "the removal did not end";
    qvt::CClock::Join(m_thread, m_finished);
    ExpectLockFree();
    return m_result;
  }
  Result Uninstall(bool force) {
    BeginUninstall(force);
    return Finish();
  }

  // Nobody holds the lock file.
  static void ExpectLockFree() {
    EXPECT_FALSE(MachineFileExists(kLock));
    CLockFile probe;
    probe.SetPath(kLock);
    EXPECT_TRUE(probe.Lock());
    probe.Unlock();
  }
  static bool LockHeld() {
    CLockFile probe;
    probe.SetPath(kLock);
    bool taken = probe.Lock();
    probe.Unlock();
    return !taken;
  }

  CSelfGuardWorker* m_pWorker = nullptr;
  std::thread m_thread;
  qvt::CClockEvent m_finished;
  Result m_result;
  uint64_t m_beginMs = 0;
  std::mutex m_statesLock;
  std::vector<int> m_states;
};

// ---------------------------------------------------------------------------------------------
// The uninstall program

TEST_F(UninstallTest, UninstallProgramStopsTheDriverAndItsCopyGoes) {
  DriverFromAnEarlierRun();
  simwin::RegSetDword(kLeakKey, "driver_memory_leak_cout", 2);
  SetProgram(kCopy, "stopdriver", "done", 2000);
  BeginUninstall(false);

  // While it runs: state 5, a copy of the host program, and the lock held against an install.
  EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_REMOVING);
  EXPECT_EQ(ReadMachineFile(kCopy), "host-program");
  EXPECT_TRUE(LockHeld());
  EXPECT_TRUE(hostref::HasLog("uninstall driver app is C:/Program Files/Orvel/bin/UninstallDriver.exe", 4));
  Result r = Finish();

  EXPECT_EQ(r.code, 0) << r.text;
  // The program ran 2000 ms; the first check, 1000 ms later, finds the service gone; then 100.
  EXPECT_EQ(r.elapsedMs, 3100u);
  EXPECT_EQ(States(), (std::vector<int>{1, 5, 3}));
  EXPECT_FALSE(LockHeld());
  EXPECT_FALSE(ServiceExists());
  EXPECT_FALSE(MachineFileExists(kCopy));
  EXPECT_TRUE(MachineFileExists(kHostProgram));
  EXPECT_FALSE(SgDirExists());
  EXPECT_TRUE(VersionCleared());
  // The driver's leak count is read, reported and cleared.
  EXPECT_FALSE(simwin::RegGet(kLeakKey, "driver_memory_leak_cout").has_value());
  std::vector<hostref::SentMessage> reports = hostref::SentMessagesOf("T_MSG_KYRSECGUARD_APPERROR");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].content.find("driver memory leak count:2"), std::string::npos);

  std::vector<simwin::ProgramStart> starts = simwin::ProgramStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].path, kCopy);
  EXPECT_EQ(starts[0].args, std::vector<std::string>{"--stopdriver"});
  EXPECT_EQ(starts[0].controlGroup, kCgroup);
  EXPECT_EQ(starts[0].timeoutMs, 180000);
  EXPECT_EQ(starts[0].hostValues, (std::vector<int>{-1, -1, 0, 0, 0, 0}));
}

TEST_F(UninstallTest, InstallAfterTheUninstallProgramRemovedOurDriverSucceeds) {
  InstallDriver();
  // A state in which removal hands the driver to the uninstall program.
  SetSelfGuardState(SELF_GUARD_STATE_OLD_STOPPED);
  SetProgram(kCopy, "stopdriver");
  Result r = Uninstall(false);
  ASSERT_EQ(r.code, 0) << r.text;
  ASSERT_EQ(simwin::ProgramStarts().size(), 1u);
  ASSERT_FALSE(ServiceExists());

  std::string text;
  EXPECT_EQ(Worker()->InstallSelfGuard(text, false), 0) << text;
  EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_NORMAL);
  EXPECT_TRUE(DriverRunning());
  EXPECT_TRUE(simwin::Driver().protect);
}

// A service query that fails tells nothing: the removal must neither take the driver for gone
// while it runs (reporting success, deleting its folder and owner file) nor keep the next
// install from working. Each case fails one query call of the removal, in either way.
struct QueryFaultCase {
  const char* api;
  int skip;               // matching calls let through first
  bool uninstallProgram;  // the uninstall program's way (state 1), else the direct one (state 0)
};

void PrintTo(const QueryFaultCase& c, std::ostream* os) {
  *os << c.api << "#" << c.skip + 1 << (c.uninstallProgram ? " program" : " direct");
}

class UninstallQueryFaultTest : public UninstallTest, public ::testing::WithParamInterface<QueryFaultCase> {};

TEST_P(UninstallQueryFaultTest, NeverTakesARunningDriverForGone) {
  const QueryFaultCase& c = GetParam();
  InstallDriver();
  if (c.uninstallProgram) {
    SetSelfGuardState(SELF_GUARD_STATE_OLD_STOPPED);
    SetProgram(kCopy, "stopdriver");
  }
  simwin::FaultSpec fault;
  fault.api = c.api;
  fault.error = ERROR_ACCESS_DENIED;
  fault.skip = c.skip;
  simwin::AddFault(fault);
  Result r = Uninstall(false);
  simwin::ClearFaults();
  if (r.code == 0 || GetSelfGuardState() == SELF_GUARD_STATE_REMOVED) {
    EXPECT_FALSE(simwin::Driver().loaded) << "code " << r.code << ": " << r.text;
  }
  if (DriverRunning()) {
    EXPECT_TRUE(MachineFileExists(kOwnerFile)) << "the owner file went with the driver still running";
  }
  std::string text;
  if (r.code != 0) {
    EXPECT_EQ(Uninstall(false).code, 0) << "the removal retried";
  }
  EXPECT_EQ(Worker()->InstallSelfGuard(text, false), 0) << text;
  EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_NORMAL);
}

std::vector<QueryFaultCase> QueryFaultCases() {
  std::vector<QueryFaultCase> cases;
  for (const char* api : {"OpenSCManagerW", "OpenServiceA", "QueryServiceStatus"}) {
    for (int skip = 0; skip < 4; ++skip) {
      cases.push_back({api, skip, false});
      cases.push_back({api, skip, true});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Queries, UninstallQueryFaultTest, ::testing::ValuesIn(QueryFaultCases()),
                         [](const ::testing::TestParamInfo<QueryFaultCase>& i) {
                           return std::string(i.param.api) + "_" + std::to_string(i.param.skip + 1) +
                                  (i.param.uninstallProgram ? "_Program" : "_Direct");
                         });

TEST_F(UninstallTest, WithoutAControlGroupTheProgramStillRuns) {
  DriverFromAnEarlierRun();
  simwin::AddFault({"GetCgroupPath", {}, 5, 1});
  Result r = Uninstall(false);
  EXPECT_EQ(r.code, 0) << r.text;
  EXPECT_TRUE(hostref::HasLog("get cgroup path fail when uninstall self guard", 3));
  ASSERT_EQ(simwin::ProgramStarts().size(), 1u);
  EXPECT_EQ(simwin::ProgramStarts()[0].controlGroup, "");
  EXPECT_FALSE(ServiceExists());
}

TEST_F(UninstallTest, ServiceThatKeepsRunningGivesNineWithTheProgramsOutput) {
  DriverFromAnEarlierRun();
  SetProgram(kCopy, "nothing", "access denied\r\n");
  const auto realStart = std::chrono::steady_clock::now();
  Result r = Uninstall(false);

  EXPECT_EQ(r.code, 9);
  EXPECT_EQ(r.text, "access denied\r\n");
  // 1000 ms, then three checks 3000 ms apart, each followed by its wait: virtual time only.
  EXPECT_EQ(r.elapsedMs, 10000u);
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(5));
  EXPECT_EQ(States(), (std::vector<int>{1, 5}));
  EXPECT_TRUE(DriverRunning());
  EXPECT_FALSE(MachineFileExists(kCopy));
  EXPECT_TRUE(SgDirExists());
  EXPECT_EQ(simwin::CallsOf("RemoveDir").size(), 0u);
  EXPECT_FALSE(VersionCleared());
}

// The service goes by some other hand while the removal checks: the checks come 1000, 4000 and
// 7000 ms after the program ended, and then the removal waits once more.
struct CheckCase {
  const char* name;
  uint64_t goneAtMs;  // when the service goes, from the start of the removal
  int code;
  uint64_t elapsedMs;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class UninstallCheckTest : public UninstallTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(UninstallCheckTest, FindsTheServiceGoneAtTheNextCheck) {
  const CheckCase& c = GetParam();
  DriverFromAnEarlierRun();
  SetProgram(kCopy, "nothing", "still running");
  BeginUninstall(false);
  RunFor(c.goneAtMs);
  ASSERT_TRUE(simwin::RemoveService("KyrSecGuard"));
  Result r = Finish();
  EXPECT_EQ(r.code, c.code) << r.text;
  EXPECT_EQ(r.elapsedMs, c.elapsedMs);
  if (c.code != 0) {
    EXPECT_EQ(r.text, "still running");
  }
  EXPECT_EQ(GetSelfGuardState(), c.code == 0 ? SELF_GUARD_STATE_REMOVED : SELF_GUARD_STATE_REMOVING);
  EXPECT_EQ(SgDirExists(), c.code != 0);
}

const CheckCase kCheckCases[] = {
    {"BeforeTheFirstCheck", 500, 0, 1100},
    {"BeforeTheSecondCheck", 2500, 0, 4100},
    {"BeforeTheThirdCheck", 5500, 0, 7100},
    {"AfterTheLastCheck", 8000, 9, 10000},
};

INSTANTIATE_TEST_SUITE_P(Checks, UninstallCheckTest, ::testing::ValuesIn(kCheckCases),
                         [](const ::testing::TestParamInfo<CheckCase>& i) { return std::string(i.param.name); });

TEST_F(UninstallTest, ProgramOutlivingTheTimeOutGives117AndEndsLater) {
  DriverFromAnEarlierRun();
  SetProgram(kCopy, "stopdriver", "waiting for the driver", 200000);
  const auto realStart = std::chrono::steady_clock::now();
  Result r = Uninstall(false);

  EXPECT_EQ(r.code, 117);
  EXPECT_EQ(r.text, "waiting for the driver");
  EXPECT_EQ(r.elapsedMs, 181000u);  // the time-out, then the 1000 ms before the first check
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(5));
  EXPECT_EQ(States(), (std::vector<int>{1, 5}));
  EXPECT_FALSE(MachineFileExists(kCopy));
  EXPECT_TRUE(SgDirExists());
  // The program goes on and stops the driver at its own time; the removal has given up.
  const uint64_t left = m_beginMs + 200000 - qvt::CClock::MonoMs();
  qvt::CClock::Advance(left - 1);
  EXPECT_TRUE(DriverRunning());
  qvt::CClock::Advance(1);
  EXPECT_FALSE(ServiceExists());
  EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_REMOVING);
}

TEST_F(UninstallTest, ProgramThatCannotStartGives117WithItsEmptyOutput) {
  DriverFromAnEarlierRun();
  SetProgram(kCopy, "fail", "", 0, 5);
  Result r = Uninstall(false);
  EXPECT_EQ(r.code, 117);
  EXPECT_EQ(r.text, "");  // the program's output, which a program that never ran has not
  EXPECT_EQ(r.elapsedMs, 1000u);
  EXPECT_EQ(States(), (std::vector<int>{1, 5}));
  ASSERT_EQ(simwin::ProgramStarts().size(), 1u);
  EXPECT_EQ(simwin::ProgramStarts()[0].startError, 5u);
  EXPECT_FALSE(MachineFileExists(kCopy));
  EXPECT_TRUE(DriverRunning());
}

TEST_F(UninstallTest, ExecPermissionRefusedGives129AndStartsNothing) {
  DriverFromAnEarlierRun();
  simwin::AddFault({"SetExecPremission", {}, 5, 1});
  Result r = Uninstall(false);
  EXPECT_EQ(r.code, 129);
  EXPECT_EQ(r.text, "set exec premission fail for self guard uninstall app");
  EXPECT_EQ(States(), (std::vector<int>{1, 5}));
  EXPECT_TRUE(simwin::ProgramStarts().empty());
  EXPECT_TRUE(DriverRunning());
  EXPECT_TRUE(SgDirExists());
}

TEST_F(UninstallTest, OwnerWithoutBrevantIsRunItselfAndKept) {
  DriverFromAnEarlierRun();
  const char helper[] = "C:/Program Files/Orvel/tools/SgHelper.exe";
  WriteMachineFile(helper, "helper");
  SetOwner("c:\\program files\\ORVEL\\tools\\SgHelper.exe");  // the root compares without regard to case
  Result r = Uninstall(false);
  EXPECT_EQ(r.code, 0) << r.text;
  ASSERT_EQ(simwin::ProgramStarts().size(), 1u);
  EXPECT_EQ(simwin::ProgramStarts()[0].path, "c:\\program files\\ORVEL\\tools\\SgHelper.exe");
  EXPECT_EQ(simwin::ProgramStarts()[0].args, std::vector<std::string>{"--stopdriver"});
  EXPECT_TRUE(MachineFileExists(helper));
  EXPECT_FALSE(MachineFileExists(kCopy));
  EXPECT_FALSE(ServiceExists());
  EXPECT_EQ(States(), (std::vector<int>{1, 5, 3}));
}

TEST_F(UninstallTest, AnEarlierCopyServesWhenTheOwnerProgramIsGone) {
  DriverFromAnEarlierRun();
  WriteMachineFile(kCopy, "earlier-copy");
  std::remove(simwin::HostPath(kHostProgram).c_str());
  simwin::ClearCalls();
  Result r = Uninstall(false);
  EXPECT_EQ(r.code, 0) << r.text;
  EXPECT_TRUE(simwin::CallsOf("CopyFileW").empty());
  ASSERT_EQ(simwin::ProgramStarts().size(), 1u);
  EXPECT_EQ(simwin::ProgramStarts()[0].path, kCopy);
  EXPECT_FALSE(MachineFileExists(kCopy));
  EXPECT_FALSE(ServiceExists());
}

// An owner that yields no uninstall program to run: 116, nothing started, no copy made; a program
// refused for its place is named in the log.
struct NoProgramCase {
  const char* name;
  const char* owner;  // content of the owner file
  const char* file;   // a file put on the machine ("" none)
  bool copyLog;       // "copy uninstall driver file fail" is logged
  void (*arrange)();
  const char* refused;  // the path logged as refused for its place ("" none)
};

void PrintTo(const NoProgramCase& c, std::ostream* os) { *os << c.name; }

const NoProgramCase kNoProgramCases[] = {
    {"OwnerOnAnotherDrive", "D:/Tools/Brevant.exe", "D:/Tools/Brevant.exe", false, nullptr, "D:/Tools/Brevant.exe"},
    {"OwnerBesideTheRoot", "C:/Program Files/OrvelX/Brevant.exe", "C:/Program Files/OrvelX/Brevant.exe", false,
     nullptr, "C:/Program Files/OrvelX/Brevant.exe"},
    {"OwnerLeavingTheRoot", "C:/Program Files/Orvel/bin/../../Evil/Brevant.exe", "C:/Program Files/Evil/Brevant.exe",
     false, nullptr, "C:/Program Files/Orvel/bin/../../Evil/Brevant.exe"},
    {"PlainOwnerOutside", "D:/Tools/helper.exe", "D:/Tools/helper.exe", false, nullptr, "D:/Tools/helper.exe"},
    {"PlainOwnerMissing", "C:/Program Files/Orvel/tools/helper.exe", "", false, nullptr, ""},
    {"PlainOwnerIsAFolder", "C:/Program Files/Orvel/tools", "C:/Program Files/Orvel/tools/x.txt", false, nullptr, ""},
    {"EmptyOwnerFile", "", "", false, nullptr, ""},
    {"OwnerWithALineEnd", "C:/Program Files/Orvel/tools/helper.exe\n", "C:/Program Files/Orvel/tools/helper.exe",
     false, nullptr, ""},
    {"BrevantOwnerMissing", "C:/Program Files/Orvel/bin/Brevant2.exe", "", true, nullptr, ""},
    {"CopyFails", kHostProgram, "", true, [] { simwin::AddFault({"CopyFileW", {}, 5, 1}); }, ""},
};

class UninstallNoProgramTest : public UninstallTest, public ::testing::WithParamInterface<NoProgramCase> {};

TEST_P(UninstallNoProgramTest, Gives116) {
  const NoProgramCase& c = GetParam();
  DriverFromAnEarlierRun();
  if (c.file[0] != '\0') WriteMachineFile(c.file, "program");
  SetOwner(c.owner);
  if (c.arrange != nullptr) c.arrange();
  Result r = Uninstall(false);
  EXPECT_EQ(r.code, 116);
  EXPECT_EQ(r.text, "get self guard uninstall app fail");
  EXPECT_EQ(hostref::HasLog("copy uninstall driver file fail", 3), c.copyLog);
  if (c.refused[0] != '\0') {
    EXPECT_TRUE(hostref::HasLog(std::string("refuse uninstall driver app ") + c.refused + " for its place", 3));
  } else {
    EXPECT_FALSE(hostref::HasLog("refuse uninstall driver app", 3));
  }
  EXPECT_TRUE(simwin::ProgramStarts().empty());
  EXPECT_FALSE(MachineFileExists("D:/Tools/UninstallDriver.exe"));
  EXPECT_FALSE(MachineFileExists("C:/Program Files/OrvelX/UninstallDriver.exe"));
  EXPECT_FALSE(MachineFileExists("C:/Program Files/Evil/UninstallDriver.exe"));
  EXPECT_EQ(States(), (std::vector<int>{1, 5}));
  EXPECT_TRUE(DriverRunning());
}

INSTANTIATE_TEST_SUITE_P(Owners, UninstallNoProgramTest, ::testing::ValuesIn(kNoProgramCases),
                         [](const ::testing::TestParamInfo<NoProgramCase>& i) { return std::string(i.param.name); });

// The host program's own folder counts besides the root, but only that folder.
class UninstallOutsideRootTest : public UninstallTest {
 protected:
  void ConfigureHost(hostref::HostSetup& setup) override { setup.appDir = "D:/Agent/bin"; }
};

TEST_F(UninstallOutsideRootTest, HostProgramsFolderIsAllowedButNotBelowIt) {
  struct Case {
    const char* owner;
    bool runs;
  } cases[] = {
      {"D:/Agent/bin/helper.exe", true},
      {"d:\\agent\\BIN\\helper.exe", true},
      {"D:/Agent/bin/sub/helper.exe", false},
      {"D:/Agent/helper.exe", false},
  };
  WriteMachineFile("D:/Agent/bin/helper.exe", "helper");
  WriteMachineFile("D:/Agent/bin/sub/helper.exe", "helper");
  WriteMachineFile("D:/Agent/helper.exe", "helper");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner);
    AddRunningDriver();
    SetOwner(c.owner);
    SetSelfGuardState(SELF_GUARD_STATE_OLD_STOPPED);
    size_t before = simwin::ProgramStarts().size();
    hostref::ClearLog();
    Result r = Uninstall(false);
    EXPECT_EQ(r.code, c.runs ? 0 : 116) << r.text;
    EXPECT_EQ(hostref::HasLog(std::string("refuse uninstall driver app ") + c.owner + " for its place", 3), !c.runs);
    EXPECT_EQ(simwin::ProgramStarts().size(), before + (c.runs ? 1 : 0));
  }
}

// ---------------------------------------------------------------------------------------------
// The old program's processes

TEST_F(UninstallTest, OldProgramIsKilledFirst) {
  DriverFromAnEarlierRun();
  const int64_t pid = AddOldProgram(kOldProgram, "\"C:/Program Files/Orvel/KyrSecGuard/KyrSecGuard.exe\"");
  BeginUninstall(false);
  // Killed at once; the removal looks again a second later.
  EXPECT_FALSE(simwin::FindProcess(pid).has_value());
  EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_STOPPING_OLD);
  EXPECT_TRUE(simwin::ProgramStarts().empty());
  Result r = Finish();
  EXPECT_EQ(r.code, 0) << r.text;
  EXPECT_EQ(r.elapsedMs, 1000u + 1000u + 100u);
  EXPECT_EQ(States(), (std::vector<int>{1, 6, 5, 3}));
  EXPECT_FALSE(ServiceExists());
}

struct OldProgramCase {
  const char* name;
  std::vector<const char*> cmdlines;  // one process named KyrSecGuard.exe each
  bool refusesKill;
  int code;
  const char* text;
};

void PrintTo(const OldProgramCase& c, std::ostream* os) { *os << c.name; }

const OldProgramCase kOldProgramCases[] = {
    {"TwoProcesses", {"KyrSecGuard.exe", "KyrSecGuard.exe -x"}, false, 110, "there are more than 2 KyrSecGuard.exe"},
    {"AlreadyStoppingTheDriver", {"\"C:/x/KyrSecGuard.exe\" --stopdriver"}, false, 111,
     "KyrSecGuard.exe is stoping driver"},
    {"SurvivesTheKill", {"KyrSecGuard.exe"}, true, 112, "KyrSecGuard.exe is still alive after kill"},
};

class UninstallOldProgramTest : public UninstallTest, public ::testing::WithParamInterface<OldProgramCase> {};

TEST_P(UninstallOldProgramTest, StopsTheRemoval) {
  const OldProgramCase& c = GetParam();
  DriverFromAnEarlierRun();
  std::vector<int64_t> pids;
  const char* const paths[] = {kOldProgram, "D:/Elsewhere/kyrsecguard.EXE"};
  for (size_t i = 0; i < c.cmdlines.size(); ++i) pids.push_back(AddOldProgram(paths[i], c.cmdlines[i], c.refusesKill));
  Result r = Uninstall(false);
  EXPECT_EQ(r.code, c.code);
  EXPECT_EQ(r.text, c.text);
  EXPECT_TRUE(hostref::HasLog("kill old KyrSecGuard fail, error code is " + std::to_string(c.code) + ", error is " +
                                  c.text,
                              3));
  EXPECT_EQ(hostref::HasLog("kill KyrSecGuard.exe fail, last error is 5", 3), c.refusesKill);
  EXPECT_EQ(States(), (std::vector<int>{1, 6}));
  for (int64_t pid : pids) EXPECT_TRUE(simwin::FindProcess(pid).has_value());
  EXPECT_TRUE(simwin::ProgramStarts().empty());
  EXPECT_TRUE(DriverRunning());
  EXPECT_TRUE(SgDirExists());
}

INSTANTIATE_TEST_SUITE_P(Cases, UninstallOldProgramTest, ::testing::ValuesIn(kOldProgramCases),
                         [](const ::testing::TestParamInfo<OldProgramCase>& i) { return std::string(i.param.name); });

// The driver this process set up is not the old program's: stopping the old program leaves its
// state, whatever comes of the stop.
class UninstallOldProgramOwnDriverTest : public UninstallTest,
                                         public ::testing::WithParamInterface<OldProgramCase> {};

TEST_P(UninstallOldProgramOwnDriverTest, LeavesTheStateOfTheDriverThisProcessSetUp) {
  const OldProgramCase& c = GetParam();
  InstallDriver();
  const char* const paths[] = {kOldProgram, "D:/Elsewhere/kyrsecguard.EXE"};
  for (size_t i = 0; i < c.cmdlines.size(); ++i) AddOldProgram(paths[i], c.cmdlines[i], c.refusesKill);
  Result r = Uninstall(true);
  EXPECT_EQ(r.code, c.code);
  EXPECT_EQ(r.text, c.text);
  EXPECT_EQ(States(), (std::vector<int>{0}));
  EXPECT_TRUE(DriverRunning());
  EXPECT_TRUE(simwin::Driver().protect);

  // The driver still answers as protecting: a switch through the worker reaches it.
  EXPECT_TRUE(Worker()->DisableSelfGuard());
  EXPECT_FALSE(simwin::Driver().protect);
  EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_DISABLED);
}

INSTANTIATE_TEST_SUITE_P(Cases, UninstallOldProgramOwnDriverTest, ::testing::ValuesIn(kOldProgramCases),
                         [](const ::testing::TestParamInfo<OldProgramCase>& i) { return std::string(i.param.name); });

// Once the old program is stopped, the driver this process set up is removed directly, as it is
// without an old program: its owner's uninstall program is not needed.
TEST_F(UninstallTest, OldProgramKilledThenTheDriverThisProcessSetUpIsRemovedDirectly) {
  InstallDriver();
  const int64_t pid = AddOldProgram(kOldProgram, "KyrSecGuard.exe");
  SetProgram(kCopy, "fail");
  Result r = Uninstall(false);
  EXPECT_EQ(r.code, 0) << r.text;
  EXPECT_FALSE(simwin::FindProcess(pid).has_value());
  EXPECT_EQ(States(), (std::vector<int>{0, 3}));
  EXPECT_TRUE(simwin::ProgramStarts().empty());
  EXPECT_FALSE(ServiceExists());
  EXPECT_FALSE(simwin::Driver().loaded);
}

// ---------------------------------------------------------------------------------------------
// Before anything: the service and conflicting software

TEST_F(UninstallTest, ServiceNotRunningStillEndsInStateThreeWithoutTheFolder) {
  WriteMachineFile(kOwnerFile, kHostProgram);
  WriteMachineFile(kInstalled, "driver-v1");
  Result r = Uninstall(false);
  EXPECT_EQ(r.code, 0) << r.text;
  // Once before the removal, once at the uninstall-program step.
  int lines = 0;
  for (const hostref::LogLine& line : hostref::LogLines())
    if (line.level == 4 && line.text.find("self guard driver is not install") != std::string::npos) ++lines;
  EXPECT_EQ(lines, 2);
  EXPECT_EQ(States(), (std::vector<int>{1, 3}));
  EXPECT_FALSE(SgDirExists());
  EXPECT_TRUE(simwin::ProgramStarts().empty());
  EXPECT_FALSE(MachineFileExists(kCopy));
  EXPECT_TRUE(VersionCleared());
}

// A stopped service left behind, here one whose image is the earlier Windows' driver file and
// gone, is deleted by a plain removal as a forced one deletes it, so that the next install
// creates its own and protects. A deletion the service manager refuses is no success.
TEST_F(UninstallTest, StoppedServiceIsDeletedSoThatTheNextInstallWorks) {
  struct Case {
    const char* name;
    bool deleteRefused;
  } cases[] = {{"deleted", false}, {"deletion refused", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetSelfGuardState(SELF_GUARD_STATE_OLD_STOPPED);
    WriteMachineFile(kOwnerFile, kHostProgram);
    simwin::ServiceInfo stale;
    stale.name = "KyrSecGuard";
    stale.imagePath = "\\??\\C:\\Program Files\\Orvel\\KyrSecGuard\\KyrSecGuard64.sys";
    stale.state = SERVICE_STOPPED;
    simwin::AddService(stale);
    if (c.deleteRefused) simwin::AddFault({"DeleteService", {}, ERROR_ACCESS_DENIED, 1});
    Result r = Uninstall(false);
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_REMOVED);
    EXPECT_TRUE(simwin::ProgramStarts().empty());
    if (c.deleteRefused) {
      EXPECT_EQ(r.code, 9);
      EXPECT_EQ(r.text, "DeleteService fail, error code is 5");
      EXPECT_TRUE(ServiceExists());
      EXPECT_TRUE(SgDirExists());
      r = Uninstall(false);
    }
    EXPECT_EQ(r.code, 0) << r.text;
    EXPECT_FALSE(ServiceExists());
    EXPECT_FALSE(SgDirExists());
    std::string text;
    EXPECT_EQ(Worker()->InstallSelfGuard(text, false), 0) << text;
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_NORMAL);
    EXPECT_TRUE(simwin::Driver().protect);
    ASSERT_EQ(Worker()->UninstallSelfGuard(text, true), 0) << text;
  }
}

TEST_F(UninstallTest, ConflictingSoftwareCountsOnlyWhileTheDriverRuns) {
  DriverFromAnEarlierRun();
  const int64_t old = AddOldProgram(kOldProgram, "KyrSecGuard.exe");
  simwin::Process p;
  p.path = "C:/Tools/PCAQuickConnect.EXE";
  simwin::AddProcess(p);
  Result r = Uninstall(true);
  EXPECT_EQ(r.code, 6);
  EXPECT_EQ(r.text, "conflict software is pcaquickconnect.exe");
  EXPECT_EQ(States(), (std::vector<int>{1}));
  EXPECT_TRUE(simwin::FindProcess(old).has_value());
  EXPECT_TRUE(DriverRunning());

  // Without a driver there is nothing to keep from it.
  ASSERT_TRUE(simwin::RemoveService("KyrSecGuard"));
  r = Uninstall(true);
  EXPECT_EQ(r.code, 0) << r.text;
  EXPECT_FALSE(simwin::FindProcess(old).has_value());
}

// ---------------------------------------------------------------------------------------------
// Direct removal

TEST_F(UninstallTest, ForcedRemovalSwitchesServiceProtectionOffUnloadsStopsAndDeletes) {
  InstallDriver();
  simwin::RegSetDword(kLeakKey, "driver_memory_leak_cout", 3);
  Result r = Uninstall(true);
  EXPECT_EQ(r.code, 0) << r.text;
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(States(), (std::vector<int>{0, 3}));
  EXPECT_TRUE(hostref::HasLog("try to uninstall self guard driver", 4));
  EXPECT_FALSE(ServiceExists());
  EXPECT_FALSE(simwin::Driver().loaded);
  EXPECT_FALSE(simwin::RegKeyExists("HKLM\\SYSTEM\\CurrentControlSet\\Services\\KyrSecGuard"));
  EXPECT_FALSE(SgDirExists());
  EXPECT_TRUE(simwin::ProgramStarts().empty());
  EXPECT_TRUE(VersionCleared());
  std::vector<hostref::SentMessage> reports = hostref::SentMessagesOf("T_MSG_KYRSECGUARD_APPERROR");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].content.find("driver memory leak count:3"), std::string::npos);

  // Service protection off, the unload routine, then the stop and the deletion.
  std::vector<std::string> order;
  for (const simwin::CallRecord& call : simwin::Calls()) {
    if (call.api == "DeviceIoControl") {
      for (const auto& a : call.args)
        if (a.first == "ioctl") order.push_back("ioctl " + a.second);
    } else if (call.api == "ControlService" || call.api == "DeleteService") {
      order.push_back(call.api);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"ioctl " + std::to_string(secguard::IOCTL_SET_SERVICE_PROTECT),
                                             "ioctl " + std::to_string(secguard::IOCTL_SET_UNLOAD_ROUTINE),
                                             "ControlService", "DeleteService"}));
}

TEST_F(UninstallTest, WhichWayByStateAndForce) {
  struct Case {
    int state;
    bool force;
    bool earlierRun;  // the driver is left from an earlier run, else this process installed it
    bool program;
  } cases[] = {{0, false, false, false},
               {4, false, false, false},
               {0, true, false, false},
               {1, true, true, false},
               {1, false, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("state " + std::to_string(c.state) + (c.force ? " forced" : ""));
    SetSelfGuardState(SELF_GUARD_STATE_OLD_STOPPED);
    if (c.earlierRun) {
      DriverFromAnEarlierRun();
    } else {
      InstallDriver();
    }
    SetSelfGuardState(c.state);
    simwin::ClearPrograms();
    hostref::ClearLog();
    Result r = Uninstall(c.force);
    EXPECT_EQ(r.code, 0) << r.text;
    EXPECT_EQ(simwin::ProgramStarts().size(), c.program ? 1u : 0u);
    EXPECT_EQ(hostref::HasLog("try to uninstall self guard driver", 4), !c.program);
    const std::vector<int> states = c.program ? std::vector<int>{c.state, 5, 3} : std::vector<int>{c.state, 3};
    EXPECT_EQ(States(), states);
    EXPECT_FALSE(ServiceExists());
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_REMOVED);
  }
}

TEST_F(UninstallTest, ServiceProtectionRefusedIsOnlyLogged) {
  InstallDriver();
  simwin::AddFault({"DeviceIoControl", {{"ioctl", std::to_string(secguard::IOCTL_SET_SERVICE_PROTECT)}}, 87, 1});
  Result r = Uninstall(true);
  EXPECT_EQ(r.code, 0) << r.text;
  EXPECT_TRUE(hostref::HasLog("disable service protect fail, may not open driver", 3));
  EXPECT_FALSE(ServiceExists());
}

// A removal that fails half-way: the state says what the machine has, so that the next install
// and the next removal act on the driver as it is.
struct HalfWayCase {
  const char* name;
  int state;  // before the removal: protecting (0) or protection off (4)
  simwin::FaultSpec fault;
  const char* text;
  bool driverStays;  // the driver still runs
  const char* nextInstallText;
};

void PrintTo(const HalfWayCase& c, std::ostream* os) { *os << c.name; }

const HalfWayCase kHalfWayCases[] = {
    {"UnloadRefused", 0, {"DeviceIoControl", {{"ioctl", std::to_string(secguard::IOCTL_SET_UNLOAD_ROUTINE)}}, 87, 1},
     "SetUnloadRoutine errno:87", true, "self guard is installed"},
    {"UnloadRefusedWhileProtectionOff", 4,
     {"DeviceIoControl", {{"ioctl", std::to_string(secguard::IOCTL_SET_UNLOAD_ROUTINE)}}, 87, 1},
     "SetUnloadRoutine errno:87", true, "self guard is install, but state is disable"},
    {"StopRefused", 0, {"ControlService", {}, 1051, 1}, "Driver StopService failed name:KyrSecGuard", true,
     "self guard is installed"},
    // Stopped but not deleted: nothing protects any more, so the driver counts as removed.
    {"DeleteRefused", 0, {"DeleteService", {}, 5, 1}, "DeleteService fail, error code is 5", false, ""},
};

class UninstallHalfWayTest : public UninstallTest, public ::testing::WithParamInterface<HalfWayCase> {};

TEST_P(UninstallHalfWayTest, StateFollowsTheDriverAndTheNextStepsWork) {
  const HalfWayCase& c = GetParam();
  InstallDriver();
  SetSelfGuardState(c.state);
  simwin::AddFault(c.fault);
  Result r = Uninstall(true);
  EXPECT_EQ(r.code, 9);
  EXPECT_EQ(r.text, c.text);
  EXPECT_EQ(DriverRunning(), c.driverStays);
  EXPECT_EQ(simwin::Driver().loaded, c.driverStays);
  EXPECT_EQ(GetSelfGuardState(), c.driverStays ? c.state : SELF_GUARD_STATE_REMOVED);
  EXPECT_TRUE(SgDirExists());
  EXPECT_FALSE(VersionCleared());

  // The next install finds the driver where the removal left it.
  std::string text;
  EXPECT_EQ(Worker()->InstallSelfGuard(text, false), 0) << text;
  EXPECT_EQ(text, c.nextInstallText);
  EXPECT_TRUE(DriverRunning());
  EXPECT_TRUE(simwin::Driver().loaded);
  EXPECT_EQ(GetSelfGuardState(), c.driverStays ? c.state : SELF_GUARD_STATE_NORMAL);
  ExpectLockFree();

  // And a removal asked for again goes all the way.
  r = Uninstall(true);
  EXPECT_EQ(r.code, 0) << r.text;
  EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_REMOVED);
  EXPECT_FALSE(ServiceExists());
  EXPECT_FALSE(SgDirExists());
}

INSTANTIATE_TEST_SUITE_P(Cases, UninstallHalfWayTest, ::testing::ValuesIn(kHalfWayCases),
                         [](const ::testing::TestParamInfo<HalfWayCase>& i) { return std::string(i.param.name); });

TEST_F(UninstallTest, LockHeldElsewhereGivesThreeWithoutText) {
  InstallDriver();
  simwin::AddFault({"CreateFileA", {{"path", kLock}}, 32, 1});
  Result r = Uninstall(true);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(States(), (std::vector<int>{0}));
  EXPECT_TRUE(DriverRunning());
  EXPECT_TRUE(simwin::Driver().serviceProtect);
}

TEST_F(UninstallTest, FolderThatCannotBeRemovedGives114EitherWay) {
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "uninstall program");
    SetSelfGuardState(SELF_GUARD_STATE_OLD_STOPPED);
    if (force) {
      InstallDriver();
    } else {
      DriverFromAnEarlierRun();
    }
    simwin::AddFault({"RemoveDir", {}, 5, 1});
    Result r = Uninstall(force);
    EXPECT_EQ(r.code, 114);
    EXPECT_EQ(r.text, "remove dir fail");
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_REMOVED);
    EXPECT_FALSE(ServiceExists());
    EXPECT_TRUE(SgDirExists());
    EXPECT_FALSE(VersionCleared());
    // What is left names no owner, so the relaunch after the next boot leaves the driver out.
    EXPECT_FALSE(MachineFileExists(kOwnerFile));
    EXPECT_NE(GetDriverOwner(), kHostProgram);
  }
}

// ---------------------------------------------------------------------------------------------
// Removing an earlier stand-alone self-guard program

class RemoveOldTest : public UninstallTest {
 protected:
  void SetUp() override {
    UninstallTest::SetUp();
    SetSelfGuardState(SELF_GUARD_STATE_INIT);
    WriteMachineFile(kOldProgram, "old-program");
    WriteMachineFile(kInstalled, "driver-v0");
    AddRunningDriver();
  }
  Result RemoveOld() {
    Begin([this](std::string& text) { return Worker()->RemoveOldSelfGuard(text); });
    return Finish();
  }
};

TEST_F(RemoveOldTest, OldProgramIsStoppedAndItsUninstallerRunUnderTheLock) {
  SetOwner(kOldProgram);
  const int64_t old = AddOldProgram(kOldProgram, "\"C:/Program Files/Orvel/KyrSecGuard/KyrSecGuard.exe\" -service");
  SetProgram(kOldProgram, "stopdriver", "", 3000);
  Begin([this](std::string& text) { return Worker()->RemoveOldSelfGuard(text); });
  EXPECT_FALSE(simwin::FindProcess(old).has_value());
  EXPECT_TRUE(LockHeld());
  RunFor(2000);  // the uninstall program runs
  EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_REMOVING);
  EXPECT_TRUE(LockHeld());
  Result r = Finish();
  EXPECT_EQ(r.code, 0) << r.text;
  EXPECT_EQ(r.elapsedMs, 1000u + 3000u + 1000u);
  EXPECT_EQ(States(), (std::vector<int>{2, 6, 5, 3}));
  ASSERT_EQ(simwin::ProgramStarts().size(), 1u);
  EXPECT_EQ(simwin::ProgramStarts()[0].path, kOldProgram);
  EXPECT_EQ(simwin::ProgramStarts()[0].args, std::vector<std::string>{"--stopdriver"});
  EXPECT_FALSE(ServiceExists());
  EXPECT_FALSE(SgDirExists());
  EXPECT_FALSE(MachineFileExists(kOldProgram));  // with the folder
}

TEST_F(RemoveOldTest, UnreadableOwnerFileMeansTheOldProgramOwnsTheDriver) {
  // No owner file in the folder: the owner is the old program.
  Result r = RemoveOld();
  EXPECT_EQ(r.code, 0) << r.text;
  ASSERT_EQ(simwin::ProgramStarts().size(), 1u);
  EXPECT_EQ(simwin::ProgramStarts()[0].path, kOldProgram);
  EXPECT_TRUE(hostref::HasLog("there is no KyrSecGuard", 4));
  EXPECT_FALSE(ServiceExists());
}

TEST_F(RemoveOldTest, DriverOfAnotherOwnerIsLeftAlone) {
  SetOwner(kHostProgram);
  Result r = RemoveOld();
  EXPECT_EQ(r.code, 0) << r.text;
  EXPECT_TRUE(hostref::HasLog("driver owner is not KyrSecGuard, do not uninstall driver", 4));
  EXPECT_EQ(States(), (std::vector<int>{2, 1}));
  EXPECT_TRUE(simwin::ProgramStarts().empty());
  EXPECT_TRUE(DriverRunning());
  EXPECT_TRUE(SgDirExists());
}

TEST_F(RemoveOldTest, DriverNotRunningEndsInStateThreeWithoutTheFolder) {
  ASSERT_TRUE(simwin::RemoveService("KyrSecGuard"));
  SetOwner(kOldProgram);
  Result r = RemoveOld();
  EXPECT_EQ(r.code, 0) << r.text;
  EXPECT_EQ(States(), (std::vector<int>{2, 1, 3}));
  EXPECT_TRUE(simwin::ProgramStarts().empty());
  EXPECT_FALSE(SgDirExists());
}

struct RemoveOldFailure {
  const char* name;
  void (*arrange)();
  int code;
  const char* text;
  std::vector<int> states;
};

void PrintTo(const RemoveOldFailure& c, std::ostream* os) { *os << c.name; }

const RemoveOldFailure kRemoveOldFailures[] = {
    {"LockHeldElsewhere", [] { simwin::AddFault({"CreateFileA", {{"path", kLock}}, 32, 1}); }, 3,
     "lock fail, error is 32", {2}},
    {"TwoOldProcesses",
     [] {
       UninstallTest::AddOldProgram(kOldProgram, "a");
       UninstallTest::AddOldProgram(kOldProgram, "b");
     },
     110, "there are more than 2 KyrSecGuard.exe", {2, 6}},
    {"UninstallerKeepsTheDriver", [] { UninstallTest::SetProgram(kOldProgram, "nothing", "no"); }, 9, "no", {2, 5}},
    {"FolderStays", [] { simwin::AddFault({"RemoveDir", {}, 5, 1}); }, 114, "remove dir fail", {2, 5, 3}},
};

class RemoveOldFailureTest : public RemoveOldTest, public ::testing::WithParamInterface<RemoveOldFailure> {};

TEST_P(RemoveOldFailureTest, GivesItsCodeAndReleasesTheLock) {
  const RemoveOldFailure& c = GetParam();
  SetOwner(kOldProgram);
  c.arrange();
  Result r = RemoveOld();  // the lock is checked here
  EXPECT_EQ(r.code, c.code);
  EXPECT_EQ(r.text, c.text);
  EXPECT_EQ(States(), c.states);
  EXPECT_TRUE(SgDirExists());
}

INSTANTIATE_TEST_SUITE_P(Failures, RemoveOldFailureTest, ::testing::ValuesIn(kRemoveOldFailures),
                         [](const ::testing::TestParamInfo<RemoveOldFailure>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------------
// The start-up removal run again by a StartWork after StopWork in the same process

struct OwnDriverCase {
  const char* name;
  int state;        // where the driver this process installed stands: 0 or 4
  bool oldProgram;  // an earlier stand-alone program runs meanwhile
  bool deviceLost;  // a removal refused half-way could not open the device again
  std::vector<int> states;
  const char* nextInstallText;
};

void PrintTo(const OwnDriverCase& c, std::ostream* os) { *os << c.name; }

const OwnDriverCase kOwnDriverCases[] = {
    {"Protecting", 0, false, false, {0}, "self guard is installed"},
    {"ProtectionOff", 4, false, false, {4}, "self guard is install, but state is disable"},
    {"ProtectingWithAnOldProgramRunning", 0, true, false, {0}, "self guard is installed"},
    // This process no longer reaches the driver: the state says so, and the next install opens
    // and configures it again.
    {"DeviceNoLongerHeld", 0, false, true, {4, 1}, ""},
};

class RemoveOldOwnDriverTest : public UninstallTest, public ::testing::WithParamInterface<OwnDriverCase> {};

TEST_P(RemoveOldOwnDriverTest, LeavesTheStateOfTheDriverThisProcessHolds) {
  const OwnDriverCase& c = GetParam();
  InstallDriver();
  if (c.state == SELF_GUARD_STATE_DISABLED) {
    ASSERT_TRUE(Worker()->DisableSelfGuard());
  }
  if (c.deviceLost) {
    simwin::AddFault({"ControlService", {}, 1061, 1});
    simwin::AddFault({"CreateFileA", {{"path", "\\\\.\\KyrSecGuard"}}, 5, 1});
    ASSERT_EQ(Uninstall(false).code, 9);
    // The driver runs on without a channel: it waits for the install that opens it again.
    ASSERT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_DISABLED);
  }
  const int64_t old = c.oldProgram ? AddOldProgram(kOldProgram, "KyrSecGuard.exe") : 0;
  ReleaseDriverSecGuard();  // StopWork: the channel goes, its device handle stays open

  Result r = [this] {
    Begin([this](std::string& text) { return Worker()->RemoveOldSelfGuard(text); });
    return Finish();
  }();
  EXPECT_EQ(r.code, 0) << r.text;
  EXPECT_EQ(States(), c.states);
  if (c.oldProgram) {
    EXPECT_FALSE(simwin::FindProcess(old).has_value());
  }
  EXPECT_TRUE(hostref::HasLog("driver owner is not KyrSecGuard, do not uninstall driver", 4));
  EXPECT_TRUE(DriverRunning());
  if (!c.deviceLost) {
    // The driver's events still come through this process's handle.
    ASSERT_TRUE(simwin::QueueDriverEvent(std::vector<uint8_t>(secguard::kEventRecordSize, 0x41)));
    unsigned char record[secguard::kEventRecordSize] = {};
    int errCode = -1;
    EXPECT_TRUE(GetDriverSecGuard()->GetDriverEvent(record, errCode));
    EXPECT_EQ(errCode, 0);
  }

  std::string text;
  EXPECT_EQ(Worker()->InstallSelfGuard(text, false), 0) << text;
  EXPECT_EQ(text, c.nextInstallText);
  EXPECT_EQ(GetSelfGuardState(), c.state);
  EXPECT_EQ(simwin::Driver().protect, c.state == SELF_GUARD_STATE_NORMAL);
  EXPECT_EQ(simwin::OpenHandleCount(), 1u) << "one device handle in the process";

  // A removal closes that one handle, so the driver unloads.
  r = Uninstall(true);
  EXPECT_EQ(r.code, 0) << r.text;
  EXPECT_FALSE(ServiceExists());
  EXPECT_FALSE(simwin::Driver().loaded);
}

INSTANTIATE_TEST_SUITE_P(Cases, RemoveOldOwnDriverTest, ::testing::ValuesIn(kOwnDriverCases),
                         [](const ::testing::TestParamInfo<OwnDriverCase>& i) { return std::string(i.param.name); });

}  // namespace
