// Process queries, kills and starts on the simulated machine; tool paths and disk state.
#include "host/ProcessUtil.h"

#include <functional>
#include <thread>

#include "HostFixture.h"
#include "host/ToolUtil.h"
#include "platform/simwin/SimPrograms.h"
#include "platform/simwin/SimServices.h"

namespace hosttest {
namespace {

using qvt::CToolUtil;
using qvt::GetProcessUtil;

class HostProcessUtilTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    m_a = simwin::AddProcess(simwin::Process{0, "C:/Windows/System32/SvcHost.exe", "svchost -k a", 600, false});
    m_b = simwin::AddProcess(simwin::Process{0, "C:/Windows/System32/svchost.exe", "svchost -k b", 600, false});
    m_c = simwin::AddProcess(simwin::Process{0, "D:/Other/SVCHOST.EXE", "svchost", 600, false});
    m_guard = simwin::AddProcess(simwin::Process{0, "C:/Program Files/Orvel/bin/Guard.exe", "guard", 1000, true});
  }
  int64_t m_a = 0, m_b = 0, m_c = 0, m_guard = 0;
};

TEST_F(HostProcessUtilTest, ImageNamesMatchWithoutRegardToCaseAndTheLimitHolds) {
  qvt::IProcessUtil* pu = GetProcessUtil();
  EXPECT_TRUE(pu->IsProcessRunning("svchost.EXE", 0));
  EXPECT_TRUE(pu->IsProcessRunning("guard.exe", 0));
  EXPECT_FALSE(pu->IsProcessRunning("svchost", 0));  // the whole file name, not a prefix
  EXPECT_FALSE(pu->IsProcessRunning("System32", 0));

  struct Case {
    int limit;
    std::vector<int64_t> pids;
  } cases[] = {{1, {m_a}}, {2, {m_a, m_b}}, {3, {m_a, m_b, m_c}}, {10, {m_a, m_b, m_c}}, {0, {m_a, m_b, m_c}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    std::vector<int64_t> pids = {99};
    EXPECT_TRUE(pu->GetPidsByName(pids, "SVCHOST.exe", c.limit, 0));
    EXPECT_EQ(pids, c.pids);
  }
  std::vector<int64_t> none = {99};
  EXPECT_FALSE(pu->GetPidsByName(none, "absent.exe", 10, 0));
  EXPECT_TRUE(none.empty());
}

TEST_F(HostProcessUtilTest, ProcessTableQueries) {
  qvt::IProcessUtil* pu = GetProcessUtil();
  std::map<int64_t, qvt::SProcessInfo> all;
  ASSERT_TRUE(pu->EnumProcess(all));
  for (int64_t pid : {int64_t{4}, int64_t{600}, int64_t{1000}, m_a, m_guard}) EXPECT_EQ(all.count(pid), 1u) << pid;
  EXPECT_EQ(all[m_guard].strImagePath, "C:/Program Files/Orvel/bin/Guard.exe");
  EXPECT_EQ(all[m_guard].nParentPid, 1000);

  std::string path = "stale";
  EXPECT_TRUE(pu->GetProcessPath(path, 1000, 0, 0));
  EXPECT_EQ(path, "C:/Program Files/Orvel/bin/Brevant.exe");
  EXPECT_FALSE(pu->GetProcessPath(path, 123456, 0, 0));
  EXPECT_EQ(path, "");
  EXPECT_EQ(pu->GetProcessCmdLine(m_b), "svchost -k b");
  EXPECT_EQ(pu->GetProcessCmdLine(123456), "");
}

TEST_F(HostProcessUtilTest, KillEndsAProcessUnlessRefused) {
  qvt::IProcessUtil* pu = GetProcessUtil();
  EXPECT_TRUE(pu->KillProcess(m_a));
  EXPECT_FALSE(simwin::FindProcess(m_a).has_value());

  EXPECT_FALSE(pu->KillProcess(m_guard));
  EXPECT_EQ(CToolUtil::GetLastErrorCode(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(simwin::FindProcess(m_guard).has_value());

  EXPECT_FALSE(pu->KillProcess(m_a));  // gone already
  EXPECT_EQ(CToolUtil::GetLastErrorCode(), ERROR_INVALID_PARAMETER);
}

TEST_F(HostProcessUtilTest, StartProcessAddsAChildThatEndsAtItsOwnTime) {
  PutFile("C:/Program Files/Orvel/bin/repair.exe", "MZ");
  simwin::ProgramBehaviour b;
  b.runForMs = 5000;
  b.exitCode = 3;
  simwin::SetProgram("c:/program files/orvel/BIN/repair.exe", b);  // case and separator do not matter
  int64_t pid = 0;
  ASSERT_TRUE(CToolUtil::StartProcess("C:\\Program Files\\Orvel\\bin\\repair.exe", "C:/Program Files/Orvel/bin",
                                      {"-fix", "all drivers", ""}, pid, "/cg/x"));
  std::optional<simwin::Process> p = simwin::FindProcess(pid);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->path, "C:/Program Files/Orvel/bin/repair.exe");
  EXPECT_EQ(p->cmdline, "\"C:/Program Files/Orvel/bin/repair.exe\" -fix \"all drivers\" \"\"");
  EXPECT_EQ(p->parent, 1000);

  std::vector<simwin::ProgramStart> starts = simwin::ProgramStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].path, "C:\\Program Files\\Orvel\\bin\\repair.exe");
  EXPECT_EQ(starts[0].args, (std::vector<std::string>{"-fix", "all drivers", ""}));
  EXPECT_EQ(starts[0].workDir, "C:/Program Files/Orvel/bin");
  EXPECT_EQ(starts[0].controlGroup, "/cg/x");
  EXPECT_EQ(starts[0].timeoutMs, -1);
  EXPECT_TRUE(starts[0].hostValues.empty());
  EXPECT_EQ(starts[0].pid, pid);
  EXPECT_EQ(starts[0].exitCode, 3u);

  qvt::CClock::Advance(4999);
  EXPECT_TRUE(simwin::FindProcess(pid).has_value());
  qvt::CClock::Advance(1);
  EXPECT_FALSE(simwin::FindProcess(pid).has_value());

  // Without a run time a program ends as soon as it has started.
  PutFile("C:/Tools/quick.exe", "MZ");
  ASSERT_TRUE(CToolUtil::StartProcess("C:/Tools/quick.exe", "", {}, pid, ""));
  EXPECT_GT(pid, 0);
  EXPECT_FALSE(simwin::FindProcess(pid).has_value());

  int64_t untouched = -1;
  EXPECT_FALSE(CToolUtil::StartProcess("C:/Program Files/Orvel/bin/none.exe", "", {}, untouched, ""));
  EXPECT_EQ(CToolUtil::GetLastErrorCode(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(untouched, -1);
}

TEST_F(HostProcessUtilTest, StartProcessOfAFailingProgramFailsWithItsError) {
  PutFile("C:/Tools/broken.exe", "MZ");
  simwin::ProgramBehaviour b;
  b.action = "fail";
  b.startError = 193;  // ERROR_BAD_EXE_FORMAT
  simwin::SetProgram("C:/Tools/broken.exe", b);
  size_t before = simwin::Processes().size();
  int64_t untouched = -1;
  EXPECT_FALSE(CToolUtil::StartProcess("C:/Tools/broken.exe", "", {}, untouched, ""));
  EXPECT_EQ(CToolUtil::GetLastErrorCode(), 193u);
  EXPECT_EQ(untouched, -1);
  EXPECT_EQ(simwin::Processes().size(), before);
  // A start that fails is recorded too, with its error.
  std::vector<simwin::ProgramStart> starts = simwin::ProgramStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].startError, 193u);
  EXPECT_EQ(starts[0].pid, 0);
}

TEST_F(HostProcessUtilTest, StartProcessAndWait) {
  qvt::IProcessUtil* pu = GetProcessUtil();
  PutFile("C:/Tools/sc.exe", "MZ");
  size_t before = simwin::Processes().size();
  std::string output, errText;
  // Whatever is missing, a start reports "file not found".
  for (const char* path : {"C:/Tools/missing.exe", "C:/NoDir/x.exe", "C:/Tools", "\\\\server\\x.exe"}) {
    SCOPED_TRACE(path);
    output = errText = "stale";
    EXPECT_FALSE(pu->StartProcessAndWait(path, {"/q"}, 5000, output, errText, 0, 0, 0, 0, "", 0, 0));
    EXPECT_EQ(errText, "start process fail, error code is 2");
    EXPECT_EQ(output, "");
    EXPECT_EQ(CToolUtil::GetLastErrorCode(), 2u);
  }
  EXPECT_EQ(simwin::Processes().size(), before);

  EXPECT_TRUE(pu->StartProcessAndWait("C:/Tools/sc.exe", {"query"}, 5000, output, errText, -1, -2, 3, 4,
                                      "/cg", 5, 6));
  EXPECT_EQ(output, "");
  EXPECT_EQ(errText, "");
  EXPECT_EQ(simwin::Processes().size(), before);  // it has ended

  // Every start is recorded, failed ones with their error and no process.
  std::vector<simwin::ProgramStart> starts = simwin::ProgramStarts();
  ASSERT_EQ(starts.size(), 5u);
  EXPECT_EQ(starts[0].path, "C:/Tools/missing.exe");
  EXPECT_EQ(starts[0].startError, 2u);
  EXPECT_EQ(starts[0].pid, 0);
  const simwin::ProgramStart& sc = starts[4];
  EXPECT_EQ(sc.path, "C:/Tools/sc.exe");
  EXPECT_EQ(sc.args, std::vector<std::string>{"query"});
  EXPECT_EQ(sc.workDir, "");
  EXPECT_EQ(sc.controlGroup, "/cg");
  EXPECT_EQ(sc.timeoutMs, 5000);
  EXPECT_EQ(sc.hostValues, (std::vector<int>{-1, -2, 3, 4, 5, 6}));
  EXPECT_EQ(sc.startError, 0u);
  EXPECT_GT(sc.pid, 0);
}

// ---------------------------------------------------------------------------------------------
// Programs that behave as a test sets: run time, time-out, output, the driver stop.

const char kUninstaller[] = "C:/Program Files/Orvel/bin/UninstallDriver.exe";

class HostProgramTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    PutFile(kUninstaller, "MZ");
    AddRunningDriver();
    ASSERT_TRUE(simwin::Driver().loaded);
  }
  static void AddRunningDriver() {
    simwin::ServiceInfo s;
    s.name = "KyrSecGuard";
    s.imagePath = "\\??\\C:\\Program Files\\Orvel\\KyrSecGuard\\KyrSecGuard64_10.sys";
    s.state = SERVICE_RUNNING;
    simwin::AddService(s);
  }

  // Runs StartProcessAndWait on a host thread, so that the test can look at the machine while
  // the program runs.
  struct Waiter {
    std::thread thread;
    qvt::CClockEvent finished;
    bool ok = false;
    std::string output, errText;
    uint64_t returnedAt = 0;
  };
  void StartWaiting(Waiter& w, std::vector<std::string> args, uint32_t timeoutMs) {
    w.thread = qvt::CClock::SpawnThread(
        [&w, args, timeoutMs] {
          w.ok = GetProcessUtil()->StartProcessAndWait(kUninstaller, args, timeoutMs, w.output, w.errText, -1, -1,
                                                       0, 0, "", 0, 0);
          w.returnedAt = qvt::CClock::MonoMs();
        },
        &w.finished);
    qvt::CClock::Settle();
  }
  static void Finish(Waiter& w) { qvt::CClock::Join(w.thread, w.finished); }

  static std::optional<simwin::Process> Uninstaller() {
    for (const simwin::Process& p : simwin::Processes())
      if (p.path == kUninstaller) return p;
    return std::nullopt;
  }
  static bool ServiceExists() { return simwin::GetService("KyrSecGuard").has_value(); }
};

TEST_F(HostProgramTest, RunsForItsTimeInTheTableThenStopsTheDriver) {
  simwin::ProgramBehaviour b;
  b.action = "stopdriver";
  b.runForMs = 3000;
  b.output = "driver stopped\r\n";
  simwin::SetProgram(kUninstaller, b);
  const uint64_t t0 = qvt::CClock::MonoMs();
  Waiter w;
  StartWaiting(w, {"--stopdriver"}, 180000);

  std::optional<simwin::Process> p = Uninstaller();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->cmdline, "\"C:/Program Files/Orvel/bin/UninstallDriver.exe\" --stopdriver");
  qvt::CClock::Advance(2999);
  EXPECT_TRUE(ServiceExists());  // its action comes at the end of its run
  EXPECT_TRUE(simwin::Driver().loaded);
  qvt::CClock::Advance(1);
  Finish(w);

  EXPECT_TRUE(w.ok);
  EXPECT_EQ(w.output, "driver stopped\r\n");
  EXPECT_EQ(w.errText, "");
  EXPECT_EQ(w.returnedAt - t0, 3000u);
  EXPECT_FALSE(Uninstaller().has_value());
  EXPECT_FALSE(ServiceExists());
  EXPECT_FALSE(simwin::Driver().loaded);
  EXPECT_FALSE(simwin::RegKeyExists("HKLM\\SYSTEM\\CurrentControlSet\\Services\\KyrSecGuard"));
}

TEST_F(HostProgramTest, OutlivingTheTimeOutItKeepsRunningAndEndsAtItsOwnTime) {
  simwin::ProgramBehaviour b;
  b.action = "stopdriver";
  b.runForMs = 200000;
  b.output = "still working";
  simwin::SetProgram(kUninstaller, b);
  const uint64_t t0 = qvt::CClock::MonoMs();
  Waiter w;
  StartWaiting(w, {"--stopdriver"}, 180000);
  qvt::CClock::Advance(180000);
  Finish(w);

  EXPECT_FALSE(w.ok);
  EXPECT_EQ(w.errText, "wait process timeout, time out is 180000 ms");
  EXPECT_EQ(w.output, "still working");
  EXPECT_EQ(w.returnedAt - t0, 180000u);
  ASSERT_TRUE(Uninstaller().has_value());
  EXPECT_TRUE(ServiceExists());

  qvt::CClock::Advance(19999);
  EXPECT_TRUE(Uninstaller().has_value());
  qvt::CClock::Advance(1);
  EXPECT_FALSE(Uninstaller().has_value());
  EXPECT_FALSE(ServiceExists());
}

TEST_F(HostProgramTest, WhatARunDoesByItsEntryAndArguments) {
  struct Case {
    const char* name;
    bool hasEntry;
    const char* action;
    std::vector<std::string> args;
    bool stopsDriver;
  } cases[] = {
      {"NoEntryWithStopDriver", false, "", {"--stopdriver"}, true},
      {"NoEntryOtherwise", false, "", {"--stopdriver=no", "stopdriver"}, false},
      {"NothingEvenWithStopDriver", true, "nothing", {"--stopdriver"}, false},
      {"StopDriverWithoutTheArgument", true, "stopdriver", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simwin::ClearPrograms();
    if (c.hasEntry) {
      simwin::ProgramBehaviour b;
      b.action = c.action;
      simwin::SetProgram(kUninstaller, b);
    }
    std::string output, errText;
    EXPECT_TRUE(GetProcessUtil()->StartProcessAndWait(kUninstaller, c.args, 1000, output, errText, 0, 0, 0, 0,
                                                      "", 0, 0));
    EXPECT_EQ(ServiceExists(), !c.stopsDriver);
    EXPECT_EQ(simwin::Driver().loaded, !c.stopsDriver);
    if (!ServiceExists()) AddRunningDriver();  // back for the next case
  }
}

TEST_F(HostProgramTest, AFailingStartMakesNoProcessWhateverTheFile) {
  simwin::ProgramBehaviour b;
  b.action = "fail";
  b.startError = 5;
  b.output = "never printed";
  const std::string absent = "C:/Program Files/Orvel/bin/absent.exe";
  for (const std::string& path : {std::string(kUninstaller), absent}) {
    SCOPED_TRACE(path);
    simwin::SetProgram(path, b);
    size_t before = simwin::Processes().size();
    std::string output = "stale", errText;
    EXPECT_FALSE(GetProcessUtil()->StartProcessAndWait(path, {"--stopdriver"}, 1000, output, errText, 0, 0, 0, 0,
                                                       "", 0, 0));
    EXPECT_EQ(errText, "start process fail, error code is 5");
    EXPECT_EQ(output, "");
    EXPECT_EQ(CToolUtil::GetLastErrorCode(), 5u);
    EXPECT_EQ(simwin::Processes().size(), before);
    EXPECT_TRUE(ServiceExists());
    ASSERT_FALSE(simwin::ProgramStarts().empty());
    EXPECT_EQ(simwin::ProgramStarts().back().startError, 5u);
    EXPECT_EQ(simwin::ProgramStarts().back().pid, 0);
  }
}

TEST_F(HostProgramTest, AProgramKilledBeforeItsEndDoesNothing) {
  simwin::ProgramBehaviour b;
  b.action = "stopdriver";
  b.runForMs = 10000;
  simwin::SetProgram(kUninstaller, b);
  Waiter w;
  StartWaiting(w, {"--stopdriver"}, 180000);
  std::optional<simwin::Process> p = Uninstaller();
  ASSERT_TRUE(p.has_value());
  uint32_t error = 0;
  ASSERT_TRUE(simwin::KillProcess(p->pid, &error));
  qvt::CClock::Advance(10000);
  Finish(w);
  EXPECT_TRUE(w.ok);  // it ended within the time-out, if not by itself
  EXPECT_TRUE(ServiceExists());
  EXPECT_TRUE(simwin::Driver().loaded);
}

TEST_F(HostProgramTest, ARunLeftFromAClearedMachineDoesNotTouchTheNextOne) {
  simwin::ProgramBehaviour b;
  b.action = "stopdriver";
  b.runForMs = 60000;
  simwin::SetProgram(kUninstaller, b);
  std::string output, errText;
  EXPECT_FALSE(GetProcessUtil()->StartProcessAndWait(kUninstaller, {}, 1000, output, errText, 0, 0, 0, 0, "", 0,
                                                     0));
  simwin::ClearPrograms();  // what a machine reset does
  qvt::CClock::Advance(60000);
  EXPECT_TRUE(ServiceExists());
}

TEST_F(HostProgramTest, AnOpenServiceHandleKeepsTheRemovedServiceMarkedUntilItCloses) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(scm, nullptr);
  SC_HANDLE service = OpenServiceA(scm, "KyrSecGuard", SERVICE_QUERY_STATUS);
  ASSERT_NE(service, nullptr);
  std::string output, errText;
  ASSERT_TRUE(GetProcessUtil()->StartProcessAndWait(kUninstaller, {"--stopdriver"}, 1000, output, errText, 0, 0,
                                                    0, 0, "", 0, 0));
  // Stopped and unloaded at once; gone with the last handle.
  std::optional<simwin::ServiceInfo> info = simwin::GetService("KyrSecGuard");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->state, static_cast<uint32_t>(SERVICE_STOPPED));
  EXPECT_TRUE(info->markedForDelete);
  EXPECT_FALSE(simwin::Driver().loaded);
  SERVICE_STATUS status{};
  EXPECT_TRUE(QueryServiceStatus(service, &status));
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_TRUE(CloseServiceHandle(service));
  EXPECT_FALSE(ServiceExists());
  EXPECT_FALSE(simwin::RegKeyExists("HKLM\\SYSTEM\\CurrentControlSet\\Services\\KyrSecGuard"));
  EXPECT_TRUE(CloseServiceHandle(scm));

  EXPECT_FALSE(simwin::RemoveService("KyrSecGuard"));  // nothing left to remove
}

class HostToolUtilTest : public HostTest {};

TEST_F(HostToolUtilTest, DirAndNameOfAPathWithEitherSeparator) {
  struct Case {
    const char* path;
    const char* dir;
    const char* name;
  } cases[] = {
      {"C:/Program Files/Orvel/bin/Brevant.exe", "C:/Program Files/Orvel/bin", "Brevant.exe"},
      {"C:\\Windows\\System32\\drivers\\sg.sys", "C:\\Windows\\System32\\drivers", "sg.sys"},
      {"C:\\mixed/path\\file.txt", "C:\\mixed/path", "file.txt"},
      {"C:/dir/", "C:/dir", ""},
      {"plain.txt", "", "plain.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CToolUtil::GetFileDirPath(c.path), c.dir);
    EXPECT_EQ(CToolUtil::GetPathName(c.path), c.name);
  }
}

TEST_F(HostToolUtilTest, DiskStateAndControlGroupFromTheMachine) {
  simwin::SetDiskSpace(123456789, false);
  uint64_t freeBytes = 0, total = 0;
  bool full = true;
  ASSERT_TRUE(CToolUtil::GetSelfDiskFreeSpace(freeBytes, &total));
  EXPECT_EQ(freeBytes, 123456789u);
  EXPECT_GE(total, freeBytes);
  ASSERT_TRUE(CToolUtil::IsDiskFull(full));
  EXPECT_FALSE(full);
  simwin::SetDiskSpace(0, true);
  ASSERT_TRUE(CToolUtil::IsDiskFull(full));
  EXPECT_TRUE(full);

  std::string cgroup;
  ASSERT_TRUE(qvt::GetResourceLimitUtil()->GetCgroupPath(cgroup));
  EXPECT_EQ(cgroup, "/sys/fs/cgroup/orvel/children");
}

}  // namespace
}  // namespace hosttest
