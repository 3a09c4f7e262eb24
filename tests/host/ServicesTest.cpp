// Host set-up: which services exist, what Init resets, configuration store, path information,
// exception information.
#include <thread>

#include "HostFixture.h"
#include "host/Config.h"
#include "host/Ipc.h"
#include "host/LogMessage.h"
#include "host/MsgTransmit.h"
#include "host/Mt.h"
#include "host/OrvelPathInfo.h"
#include "host/ProcessUtil.h"
#include "host/ToolUtil.h"

namespace hosttest {
namespace {

struct Presence {
  const char* name;
  bool config, pathInfo, msgTransmit, ipc;
};

void PrintTo(const Presence& p, std::ostream* os) { *os << p.name; }

class HostServicePresenceTest : public HostTest, public ::testing::WithParamInterface<Presence> {
 protected:
  hostref::HostSetup MakeSetup() override {
    hostref::HostSetup setup;
    setup.hasConfig = GetParam().config;
    setup.hasPathInfo = GetParam().pathInfo;
    setup.hasMsgTransmit = GetParam().msgTransmit;
    setup.hasIpc = GetParam().ipc;
    return setup;
  }
};

TEST_P(HostServicePresenceTest, AnAbsentServiceAnswersNull) {
  const Presence& p = GetParam();
  EXPECT_EQ(CSingleton<CConfig>::GetInstance() != nullptr, p.config);
  EXPECT_EQ(CSingleton<qvt::COrvelPathInfo>::GetInstance() != nullptr, p.pathInfo);
  EXPECT_EQ(GetMsgTransmitInstance() != nullptr, p.msgTransmit);
  EXPECT_EQ(CSingleton<CIpc>::GetInstance() != nullptr, p.ipc);

  hostref::Shutdown();
  EXPECT_EQ(CSingleton<CConfig>::GetInstance(), nullptr);
  EXPECT_EQ(CSingleton<qvt::COrvelPathInfo>::GetInstance(), nullptr);
  EXPECT_EQ(CSingleton<CIpc>::GetInstance(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Services, HostServicePresenceTest,
                         ::testing::Values(Presence{"All", true, true, true, true},
                                           Presence{"None", false, false, false, false},
                                           Presence{"NoConfig", false, true, true, true},
                                           Presence{"NoPathInfo", true, false, true, true},
                                           Presence{"NoMsgTransmit", true, true, false, true},
                                           Presence{"NoIpc", true, true, true, false}),
                         [](const ::testing::TestParamInfo<Presence>& info) {
                           return std::string(info.param.name);
                         });

class HostSetupTest : public HostTest {
 protected:
  hostref::HostSetup MakeSetup() override {
    hostref::HostSetup setup;
    setup.rootPath = "D:\\Agent\\";
    setup.clientPath = "D:/Agent/client/";
    setup.globalCfgPath = "D:\\AgentData";
    setup.appDir = "D:\\Agent\\bin";
    setup.hostProgram = "Host.exe";
    setup.clientVersion = "3.1.2.4000";
    return setup;
  }
};

TEST_F(HostSetupTest, PathsAndVersionComeFromTheSetup) {
  qvt::COrvelPathInfo* paths = CSingleton<qvt::COrvelPathInfo>::GetInstance();
  ASSERT_NE(paths, nullptr);
  EXPECT_EQ(paths->GetOrvelRootPath(), "D:/Agent");
  EXPECT_EQ(paths->GetOrvelClientPath(), "D:/Agent/client");
  EXPECT_EQ(paths->GetGlobalCfgPath(), "D:/AgentData");
  EXPECT_EQ(qvt::CToolUtil::GetApplicationDirPath(), "D:/Agent/bin");
  EXPECT_EQ(qvt::CToolUtil::GetApplicationFilePath(), "D:/Agent/bin/Host.exe");

  std::string version = "unset";
  ASSERT_TRUE(CSingleton<CConfig>::GetInstance()->GetClientVersion(version));
  EXPECT_EQ(version, "3.1.2.4000");

  // The host program runs as pid 1000, the current and the service process.
  std::optional<simwin::Process> host = simwin::FindProcess(1000);
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->path, "D:/Agent/bin/Host.exe");
  EXPECT_EQ(qvt::GetProcessUtil()->GetCurrentPid(), 1000);
  EXPECT_EQ(qvt::GetProcessUtil()->GetServicePid(), 1000);
}

TEST_F(HostSetupTest, ANewSetUpsPathsReachThePathInformation) {
  ASSERT_EQ(CSingleton<qvt::COrvelPathInfo>::GetInstance()->GetOrvelClientPath(), "D:/Agent/client");
  hostref::HostSetup setup = MakeSetup();
  setup.rootPath = "E:\\Other";
  setup.clientPath = "E:\\Other\\client\\";
  setup.globalCfgPath = "E:/OtherData/";
  hostref::Init(setup);
  qvt::COrvelPathInfo* paths = CSingleton<qvt::COrvelPathInfo>::GetInstance();
  ASSERT_NE(paths, nullptr);
  EXPECT_EQ(paths->GetOrvelRootPath(), "E:/Other");
  EXPECT_EQ(paths->GetOrvelClientPath(), "E:/Other/client");
  EXPECT_EQ(paths->GetGlobalCfgPath(), "E:/OtherData");
}

// Run at exit, after whatever was made after it was registered is gone, as a module thread
// still turning while the process exits would.
void ReadRootPathAtExit() {
  qvt::COrvelPathInfo* paths = CSingleton<qvt::COrvelPathInfo>::GetInstance();
  if (paths == nullptr || paths->GetOrvelRootPath() != "D:/A folder with a name longer than a short string") _exit(3);
}

// Runs in a fresh process, so that the path information is first made after the handler above is
// registered.
TEST(HostPathInfoDeathTest, ThePathsStayReadableWhileTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(ReadRootPathAtExit);
        qvt::CClock::UseVirtual(kStartWall);
        hostref::HostSetup setup;
        setup.rootPath = "D:\\A folder with a name longer than a short string\\";
        hostref::Init(setup);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(HostSetupTest, InitStartsFromEmptyRecordsAndKeepsAnExistingHostProcess) {
  CSingleton<CConfig>::GetInstance()->SetSelfGuardVersion("00_10");
  GetMsgTransmitInstance()->SendMsg("t", "{}", "", 0, 0);
  CSingleton<CIpc>::GetInstance()->SendIpcMsg("c", "t", "{}");
  CMtIntf::AddExceptonInfo("crash", 1, false, false);
  qvt::CLogMessage::GetInstance()->WriteLogMessage("before", qvt::QVT_LOG_INFO);
  hostref::DeliverServerMessage("nobody", "{}");
  hostref::Settle();

  uint32_t error = 0;
  ASSERT_TRUE(simwin::KillProcess(1000, &error));
  simwin::AddProcess(simwin::Process{1000, "C:/Other/agent.exe", "agent", 0, false});
  hostref::HostSetup setup;
  setup.clientVersion = "";
  hostref::Init(setup);

  EXPECT_FALSE(hostref::ConfigValues().hasSelfGuardVersion);
  EXPECT_TRUE(hostref::SentMessages().empty());
  EXPECT_TRUE(hostref::IpcSentMessages().empty());
  EXPECT_TRUE(hostref::ExceptionInfoCalls().empty());
  EXPECT_TRUE(hostref::LogLines().empty());
  EXPECT_TRUE(hostref::UndeliveredTypes().empty());
  EXPECT_EQ(simwin::FindProcess(1000)->path, "C:/Other/agent.exe");

  // A store without a version leaves the caller's text alone.
  std::string version = "kept";
  EXPECT_FALSE(CSingleton<CConfig>::GetInstance()->GetClientVersion(version));
  EXPECT_EQ(version, "kept");
}

class HostConfigStoreTest : public HostTest {};

TEST_F(HostConfigStoreTest, SettersAreRecorded) {
  CConfig* config = CSingleton<CConfig>::GetInstance();
  ASSERT_NE(config, nullptr);
  hostref::ConfigRecord before = hostref::ConfigValues();
  EXPECT_FALSE(before.hasSelfGuardVersion || before.hasDriverState || before.hasSelfGuardConfig);

  EXPECT_TRUE(config->SetSelfGuardVersion("00_10"));
  EXPECT_TRUE(config->SetSelfGuardConfig("{\"enable\":1}", "abc123"));
  EXPECT_TRUE(config->SetSelfGuardDriverState(true));
  EXPECT_TRUE(config->SetSelfGuardVersion(""));  // a removal: the latest value counts

  hostref::ConfigRecord r = hostref::ConfigValues();
  EXPECT_TRUE(r.hasSelfGuardVersion);
  EXPECT_EQ(r.selfGuardVersion, "");
  EXPECT_TRUE(r.hasSelfGuardConfig);
  EXPECT_EQ(r.selfGuardConfig, "{\"enable\":1}");
  EXPECT_EQ(r.selfGuardConfigMd5, "abc123");
  EXPECT_TRUE(r.hasDriverState);
  EXPECT_TRUE(r.driverState);
}

class MtInfo : public IMtInfo {
 public:
  MtInfo(std::map<std::string, std::string> values, bool ok) : m_values(std::move(values)), m_ok(ok) {}
  bool OnMtInfo(std::map<std::string, std::string>& info) override {
    thread = std::this_thread::get_id();
    ++calls;
    info = m_values;
    return m_ok;
  }
  std::thread::id thread;
  int calls = 0;

 private:
  std::map<std::string, std::string> m_values;
  bool m_ok;
};

class HostExceptionInfoTest : public HostTest {};

TEST_F(HostExceptionInfoTest, ValuesKeepTheLatestPerNameAndEveryCall) {
  std::vector<std::pair<std::string, uint64_t>> sunk;
  hostref::SetExceptionInfoSink([&](const std::string& n, uint64_t v) { sunk.emplace_back(n, v); });
  EXPECT_TRUE(CMtIntf::AddExceptonInfo("driver_load_fail", 1, true, false));
  EXPECT_TRUE(CMtIntf::AddExceptonInfo("install_fail", 5, false, false));
  EXPECT_TRUE(CMtIntf::AddExceptonInfo("driver_load_fail", 2, true, false));

  EXPECT_EQ(hostref::ExceptionInfo(),
            (std::map<std::string, uint64_t>{{"driver_load_fail", 2}, {"install_fail", 5}}));
  std::vector<std::pair<std::string, uint64_t>> calls = {
      {"driver_load_fail", 1}, {"install_fail", 5}, {"driver_load_fail", 2}};
  EXPECT_EQ(hostref::ExceptionInfoCalls(), calls);
  EXPECT_EQ(sunk, calls);
}

TEST_F(HostExceptionInfoTest, CollectCallsEveryCallbackOnTheCallingThread) {
  MtInfo a({{"sg_state", "1"}, {"shared", "a"}}, true);
  MtInfo b({{"sg_version", "00_10"}, {"shared", "b"}}, true);
  MtInfo failing({{"ignored", "x"}}, false);
  EXPECT_TRUE(CMtIntf::RegMtInfoCallback(&a));
  EXPECT_TRUE(CMtIntf::RegMtInfoCallback(&b));
  EXPECT_TRUE(CMtIntf::RegMtInfoCallback(&a));  // once is enough
  EXPECT_TRUE(CMtIntf::RegMtInfoCallback(&failing));
  EXPECT_FALSE(CMtIntf::RegMtInfoCallback(nullptr));
  EXPECT_EQ(hostref::MtCallbackCount(), 3);

  std::map<std::string, std::string> info = hostref::CollectMtInfo();
  // A callback that reports failure contributes nothing; a later callback wins a shared name.
  EXPECT_EQ(info, (std::map<std::string, std::string>{
                      {"sg_state", "1"}, {"sg_version", "00_10"}, {"shared", "b"}}));
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(failing.calls, 1);
  EXPECT_EQ(a.thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace hosttest
