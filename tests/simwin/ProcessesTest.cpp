// The process table.
#include "tests/simwin/SimwinTest.h"

namespace simwintest {
namespace {

using SimwinProcesses = SimwinTest;

simwin::Process Proc(int64_t pid, const std::string& path, bool refusesKill = false) {
  simwin::Process p;
  p.pid = pid;
  p.path = path;
  p.cmdline = "\"" + path + "\"";
  p.parent = 4;
  p.refusesKill = refusesKill;
  return p;
}

TEST_F(SimwinProcesses, MachineStartsWithSystemAndCsrss) {
  const auto table = simwin::Processes();
  ASSERT_EQ(2u, table.size());
  EXPECT_EQ(4, table[0].pid);
  EXPECT_EQ("System", table[0].path);
  EXPECT_EQ(600, table[1].pid);
  EXPECT_EQ("C:/Windows/System32/csrss.exe", table[1].path);
  EXPECT_EQ(0, simwin::CurrentProcessId());
  EXPECT_EQ(0, simwin::ServiceProcessId());
}

TEST_F(SimwinProcesses, AddPicksFreeIdsFrom2000AndKeepsPidOrder) {
  EXPECT_EQ(2000, simwin::AddProcess(Proc(0, "C:/a.exe")));
  EXPECT_EQ(2002, simwin::AddProcess(Proc(2002, "C:/b.exe")));
  EXPECT_EQ(2001, simwin::AddProcess(Proc(0, "C:/c.exe")));
  EXPECT_EQ(2003, simwin::AddProcess(Proc(0, "C:/d.exe"))) << "2002 is taken";
  EXPECT_EQ(1000, simwin::AddProcess(Proc(1000, "C:/host.exe")));

  std::vector<int64_t> pids;
  for (const auto& p : simwin::Processes()) pids.push_back(p.pid);
  EXPECT_EQ((std::vector<int64_t>{4, 600, 1000, 2000, 2001, 2002, 2003}), pids);
  const auto found = simwin::FindProcess(2002);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ("C:/b.exe", found->path);
  EXPECT_EQ("\"C:/b.exe\"", found->cmdline);
  EXPECT_EQ(4, found->parent);
  EXPECT_FALSE(simwin::FindProcess(2004).has_value());
}

TEST_F(SimwinProcesses, Kill) {
  const int64_t victim = simwin::AddProcess(Proc(0, "C:/victim.exe"));
  const int64_t guarded = simwin::AddProcess(Proc(0, "C:/guarded.exe", true));
  uint32_t error = 12345;

  EXPECT_TRUE(simwin::KillProcess(victim, &error));
  EXPECT_EQ(0u, error);
  EXPECT_FALSE(simwin::FindProcess(victim).has_value());

  error = 0;
  EXPECT_FALSE(simwin::KillProcess(victim, &error)) << "already gone";
  EXPECT_EQ(static_cast<uint32_t>(ERROR_INVALID_PARAMETER), error);

  error = 0;
  EXPECT_FALSE(simwin::KillProcess(guarded, &error));
  EXPECT_EQ(static_cast<uint32_t>(ERROR_ACCESS_DENIED), error);
  EXPECT_TRUE(simwin::FindProcess(guarded).has_value()) << "a refused kill leaves it running";

  for (int64_t systemPid : {4, 600}) {
    error = 0;
    EXPECT_FALSE(simwin::KillProcess(systemPid, &error));
    EXPECT_EQ(static_cast<uint32_t>(ERROR_ACCESS_DENIED), error);
  }
  EXPECT_FALSE(simwin::KillProcess(99999, nullptr)) << "the error is optional";
}

TEST_F(SimwinProcesses, CurrentAndServiceProcess) {
  simwin::SetCurrentProcessId(1000);
  simwin::SetServiceProcessId(1200);
  EXPECT_EQ(1000, simwin::CurrentProcessId());
  EXPECT_EQ(1000u, GetCurrentProcessId());
  EXPECT_EQ(1200, simwin::ServiceProcessId());
  simwin::ResetMachine(Dir());
  EXPECT_EQ(0u, GetCurrentProcessId()) << "a reset machine has no current process";
  EXPECT_EQ(2u, simwin::Processes().size());
}

}  // namespace
}  // namespace simwintest
