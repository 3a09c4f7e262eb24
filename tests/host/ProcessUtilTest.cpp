// Process queries, kills and starts on the simulated machine; tool paths and disk state.
#include "host/ProcessUtil.h"

#include "HostFixture.h"
#include "host/ToolUtil.h"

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

TEST_F(HostProcessUtilTest, StartProcessAddsAChildWithItsCommandLine) {
  PutFile("C:/Program Files/Orvel/bin/repair.exe", "MZ");
  int64_t pid = 0;
  ASSERT_TRUE(CToolUtil::StartProcess("C:\\Program Files\\Orvel\\bin\\repair.exe", "C:/Program Files/Orvel/bin",
                                      {"-fix", "all drivers", ""}, pid, ""));
  std::optional<simwin::Process> p = simwin::FindProcess(pid);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->path, "C:/Program Files/Orvel/bin/repair.exe");
  EXPECT_EQ(p->cmdline, "\"C:/Program Files/Orvel/bin/repair.exe\" -fix \"all drivers\" \"\"");
  EXPECT_EQ(p->parent, 1000);

  int64_t untouched = -1;
  EXPECT_FALSE(CToolUtil::StartProcess("C:/Program Files/Orvel/bin/none.exe", "", {}, untouched, ""));
  EXPECT_EQ(CToolUtil::GetLastErrorCode(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(untouched, -1);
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

  EXPECT_TRUE(pu->StartProcessAndWait("C:/Tools/sc.exe", {"query"}, 5000, output, errText, 0, 0, 0, 0, "",
                                      0, 0));
  EXPECT_EQ(output, "");
  EXPECT_EQ(errText, "");
  EXPECT_EQ(simwin::Processes().size(), before);  // it has ended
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
