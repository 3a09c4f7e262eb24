// Injected faults of host operations reach the caller as a failure with the injected code.
#include <functional>
#include <set>

#include "HostFixture.h"
#include "host/DirUtil.h"
#include "host/FileUtil.h"
#include "host/Ipc.h"
#include "host/MsgTransmit.h"
#include "host/ProcessUtil.h"
#include "host/ThreadUtil.h"
#include "host/ToolUtil.h"

namespace hosttest {
namespace {

using qvt::CToolUtil;

constexpr uint32_t kInjected = 1392;  // ERROR_FILE_CORRUPT: a code no real path gives here

class NopThread : public qvt::CThreadUtil {
 public:
  ~NopThread() override { waitForThreadFinish(); }
  void run() override {}
};

class NopHandler : public IProtocolHandler {
 public:
  void OnProtocolMessage(const std::string&) override {}
};

struct FaultCase {
  const char* name;
  const char* api;
  std::map<std::string, std::string> match;
  // Runs the operation once; true when it succeeded.
  std::function<bool()> op;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class HostFaultInjectionTest : public HostTest, public ::testing::WithParamInterface<FaultCase> {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    PutFile("C:/Data/src.txt", "src");
    PutFile("C:/Data/doomed.txt", "x");
    PutFile("C:/Tools/tool.exe", "MZ");
  }
};

// The fault fires once (times = 1): the first call fails with the code and records it as its
// result, the second one does the real work.
TEST_P(HostFaultInjectionTest, FirstCallFailsWithTheInjectedCodeThenTheOperationWorks) {
  const FaultCase& c = GetParam();
  simwin::FaultSpec fault;
  fault.api = c.api;
  fault.match = c.match;
  fault.error = kInjected;
  fault.times = 1;
  simwin::AddFault(fault);

  SetLastError(0);
  EXPECT_FALSE(c.op());
  EXPECT_EQ(CToolUtil::GetLastErrorCode(), kInjected);
  std::vector<simwin::CallRecord> calls = simwin::CallsOf(c.api);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().result, kInjected);

  EXPECT_TRUE(c.op());
  calls = simwin::CallsOf(c.api);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.back().result, 0u);
}

std::vector<FaultCase> Cases() {
  return {
      {"WriteNewFile", "WriteNewFile", {{"path", "c:/data/NEW.txt"}},
       [] { return qvt::CFileUtil::WriteNewFile("C:/Data/new.txt", "n", false); }},
      {"WriteNewFileData", "WriteNewFileData", {{"path", "C:/Data/new.txt"}},
       [] { return qvt::CFileUtil::WriteNewFile("C:/Data/new.txt", "new", false); }},
      {"CopyFileW", "CopyFileW", {{"to", "C:/Data/copy.txt"}},
       [] { return qvt::CFileUtil::CopyFileW("C:/Data/src.txt", "C:/Data/copy.txt"); }},
      {"RemoveFile", "RemoveFile", {{"path", "C:/Data/doomed.txt"}},
       [] { return qvt::CFileUtil::RemoveFile("C:/Data/doomed.txt"); }},
      {"MakeDirPath", "MakeDirPath", {},
       [] { return qvt::CDirUtil::MakeDirPath("C:/Data/a/b"); }},
      {"RemoveDir", "RemoveDir", {}, [] { return qvt::CDirUtil::RemoveDir("C:/Data"); }},
      {"SetExecPremission", "SetExecPremission", {},
       [] { return qvt::CFileUtil::SetExecPremission("C:/Tools/tool.exe"); }},
      {"ReadFullFile", "ReadFullFile", {},
       [] {
         std::string out;
         return qvt::CFileUtil::ReadFullFile("C:/Data/src.txt", out, 100) && out == "src";
       }},
      {"GetSelfDiskFreeSpace", "GetSelfDiskFreeSpace", {},
       [] {
         uint64_t freeBytes = 0;
         return CToolUtil::GetSelfDiskFreeSpace(freeBytes, nullptr);
       }},
      {"IsDiskFull", "IsDiskFull", {},
       [] {
         bool full = true;
         return CToolUtil::IsDiskFull(full);
       }},
      {"GetCgroupPath", "GetCgroupPath", {},
       [] {
         std::string path;
         return qvt::GetResourceLimitUtil()->GetCgroupPath(path);
       }},
      {"StartProcess", "StartProcess", {{"path", "C:/Tools/tool.exe"}},
       [] {
         int64_t pid = 0;
         return CToolUtil::StartProcess("C:/Tools/tool.exe", "C:/Tools", {}, pid, "");
       }},
      {"KillProcess", "KillProcess", {},
       [] {
         int64_t pid = simwin::AddProcess(simwin::Process{0, "C:/x/victim.exe", "victim", 0, false});
         return qvt::GetProcessUtil()->KillProcess(pid);
       }},
      {"StartProcessAndWait", "StartProcessAndWait", {},
       [] {
         std::string output, errText;
         bool ok = qvt::GetProcessUtil()->StartProcessAndWait("C:/Tools/tool.exe", {}, 1000, output,
                                                              errText, 0, 0, 0, 0, "", 0, 0);
         if (!ok) {
           EXPECT_EQ(errText, "start process fail, error code is 1392");
         }
         return ok;
       }},
      {"startThread", "startThread", {},
       [] {
         NopThread t;
         return t.startThread();
       }},
      {"AddProtocolHandler", "AddProtocolHandler", {{"type", "policy"}},
       [] {
         static NopHandler handler;
         return GetMsgTransmitInstance()->AddProtocolHandler("policy", &handler);
       }},
      {"RegVirtualClient", "RegVirtualClient", {{"name", "SelfGuard"}},
       [] {
         static CIpcClientPriIntf client;
         client.SetClientName("SelfGuard");
         return CSingleton<CIpc>::GetInstance()->RegVirtualClient(&client);
       }},
      {"RegClientMsg", "RegClientMsg", {},
       [] {
         static CIpcClientPriIntf client;
         CIpc* ipc = CSingleton<CIpc>::GetInstance();
         return ipc->RegVirtualClient(&client) &&
                ipc->RegClientMsg(&client, {"t"}, {}, false, false);
       }},
  };
}

INSTANTIATE_TEST_SUITE_P(HostOperations, HostFaultInjectionTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           return std::string(info.param.name);
                         });

class HostFaultFilterTest : public HostTest {};

TEST_F(HostFaultFilterTest, AFaultFiresOnlyOnMatchingArgumentsAndAsOftenAsAsked) {
  simwin::FaultSpec fault;
  fault.api = "WriteNewFile";
  fault.match = {{"path", "C:/Data/locked.txt"}};
  fault.error = ERROR_SHARING_VIOLATION;
  fault.times = 2;
  simwin::AddFault(fault);
  ASSERT_TRUE(qvt::CDirUtil::MakeDirPath("C:/Data"));

  EXPECT_TRUE(qvt::CFileUtil::WriteNewFile("C:/Data/other.txt", "x", false));
  EXPECT_FALSE(qvt::CFileUtil::WriteNewFile("C:/Data/locked.txt", "x", false));
  EXPECT_EQ(CToolUtil::GetLastErrorCode(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(qvt::CFileUtil::WriteNewFile("C:/Data/locked.txt", "x", false));
  EXPECT_FALSE(HostExists("C:/Data/locked.txt"));  // a failed write leaves nothing behind
  EXPECT_TRUE(qvt::CFileUtil::WriteNewFile("C:/Data/locked.txt", "x", false));
}

}  // namespace
}  // namespace hosttest
