// The IPC client: network outages, logins and service-protection requests, delivered on the
// bus's thread.
#include "runtime/SelfGuardIpc.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include "tests/runtime/RuntimeFixture.h"

namespace {

class SelfGuardIpcTest : public RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    ASSERT_TRUE(m_ipc.Init());
  }
  void TearDown() override {
    m_ipc.UnInit();
    RuntimeFixture::TearDown();
  }
  void Send(const std::string& type, const std::string& content) {
    hostref::DeliverIpcMessage(type, content);
    Settle();
  }
  void NetworkDown(int times) {
    for (int i = 0; i < times; ++i) Send("T_MSG_IPC_NETWORK_NOTIFY", R"({"network_connect":0})");
  }
  // A protecting driver, through a direct installation.
  void Install() {
    SetSelfGuardState(SELF_GUARD_STATE_OLD_STOPPED);
    std::string text;
    ASSERT_EQ(m_pWorker->InstallSelfGuard(text, false), 0) << text;
    ASSERT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_NORMAL);
  }

  CSelfGuardIpc m_ipc;
};

TEST_F(SelfGuardIpcTest, RegistersAsSelfGuardClientForItsThreeTypes) {
  auto clients = hostref::IpcClients();
  ASSERT_EQ(clients.count("self_guard_client"), 1u);
  std::vector<std::string> types = clients["self_guard_client"];
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"T_MSG_IPC_NETWORK_NOTIFY", "T_MSG_LOGIN_RSP", "T_MSG_SERVICE_SWITCH"}));
}

TEST_F(SelfGuardIpcTest, TheFifthOutageSwitchesProtectionOff) {
  Install();
  NetworkDown(4);
  EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_NORMAL);
  EXPECT_FALSE(hostref::HasLog("network disconnect count is"));
  NetworkDown(1);
  EXPECT_TRUE(hostref::HasLog("network disconnect count is 5", 3));
  EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_DISABLED);
  EXPECT_FALSE(simwin::Driver().protect);
  // Connected again: no change, no count.
  Send("T_MSG_IPC_NETWORK_NOTIFY", R"({"network_connect":1})");
  EXPECT_EQ(m_ipc.GetDisconnectCount(), 5);
}

TEST_F(SelfGuardIpcTest, ALoginStartsTheCountAgainAndSwitchesProtectionOn) {
  Install();
  NetworkDown(5);
  ASSERT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_DISABLED);
  Send("T_MSG_LOGIN_RSP", "not read");
  EXPECT_TRUE(hostref::HasLog("begin to enable self guard after reconnect", 4));
  EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_NORMAL);
  EXPECT_TRUE(simwin::Driver().protect);
  NetworkDown(4);
  EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_NORMAL);
}

TEST_F(SelfGuardIpcTest, TheThirtyFirstOutageRemovesTheDriver) {
  Install();
  NetworkDown(30);
  EXPECT_TRUE(simwin::GetService("KyrSecGuard").has_value());
  hostref::DeliverIpcMessage("T_MSG_IPC_NETWORK_NOTIFY", R"({"network_connect":0})");
  for (int i = 0; i < 10; ++i) qvt::CClock::Advance(100);  // the removal's own pauses
  Settle();
  EXPECT_FALSE(simwin::GetService("KyrSecGuard").has_value());
  EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_REMOVED);
  // Removed: later outages are not counted.
  NetworkDown(3);
  EXPECT_EQ(m_ipc.GetDisconnectCount(), 31);
}

TEST_F(SelfGuardIpcTest, OutagesCountOnlyWhileInstalled) {
  for (int state : {1, 2, 3, 5, 6}) {
    SetSelfGuardState(state);
    NetworkDown(6);
    EXPECT_EQ(m_ipc.GetDisconnectCount(), 0) << state;
  }
}

TEST_F(SelfGuardIpcTest, MalformedNotificationsAreLoggedAndNotCounted) {
  SetSelfGuardState(SELF_GUARD_STATE_NORMAL);
  struct Case {
    const char* content;
    const char* log;
  } cases[] = {
      {R"({"network_connect":"0"})", "parse T_MSG_IPC_NETWORK_NOTIFY message fail"},
      {R"({"network_connect":0.5})", "parse T_MSG_IPC_NETWORK_NOTIFY message fail"},
      {R"({})", "parse T_MSG_IPC_NETWORK_NOTIFY message fail"},
      {R"([0])", "pase T_MSG_IPC_NETWORK_NOTIFY message fail"},
      {"not json", "pase T_MSG_IPC_NETWORK_NOTIFY message fail"},
      {"", "pase T_MSG_IPC_NETWORK_NOTIFY message fail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    hostref::ClearLog();
    Send("T_MSG_IPC_NETWORK_NOTIFY", c.content);
    EXPECT_TRUE(hostref::HasLog(c.log, 3));
    EXPECT_EQ(m_ipc.GetDisconnectCount(), 0);
  }
}

TEST_F(SelfGuardIpcTest, ServiceSwitchIsAnsweredWithTheDriversResult) {
  Install();
  Send("T_MSG_SERVICE_SWITCH", R"({"data":{"index":7,"switch":0}})");
  EXPECT_TRUE(hostref::HasLog("receive sp message", 4));
  EXPECT_FALSE(simwin::Driver().serviceProtect);
  auto sent = hostref::IpcSentMessages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].client, "self_guard_client");
  EXPECT_EQ(sent[0].type, "T_MSG_SERVICE_SWITCH_RSP");
  Json::Value expected(Json::objectValue);
  expected["index"] = 7;
  expected["switch"] = 0;
  expected["result"] = 0;
  EXPECT_EQ(sent[0].content, expected.toStyledString());
  // The request leaves the state and the updater's once-only flag alone.
  EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_NORMAL);
  EXPECT_FALSE(GetServiceProtectDisabledFlag());

  Send("T_MSG_SERVICE_SWITCH", R"({"data":{"index":8,"switch":2}})");
  EXPECT_TRUE(simwin::Driver().serviceProtect);
}

TEST_F(SelfGuardIpcTest, ServiceSwitchThatTheDriverRefusesAnswersOne) {
  Send("T_MSG_SERVICE_SWITCH", R"({"data":{"index":3,"switch":1}})");
  auto sent = hostref::IpcSentMessages();
  ASSERT_EQ(sent.size(), 1u);
  Json::Value reply;
  Json::Reader().parse(sent[0].content, reply);
  EXPECT_EQ(reply["result"].asInt(), 1);
  EXPECT_EQ(reply["index"].asInt(), 3);
  EXPECT_EQ(reply["switch"].asInt(), 1);
}

TEST_F(SelfGuardIpcTest, MalformedServiceSwitchRequestsGetNoReply) {
  struct Case {
    const char* content;
    const char* log;
  } cases[] = {
      {"{", "parse sp message fail"},
      {"[1]", "parse sp message fail"},
      {R"({"index":1,"switch":0})", "sp message has no data member, msg is {\"index\":1,\"switch\":0}"},
      {R"({"data":"x"})", "sp message has no data member, msg is"},
      {R"({"data":{"index":"1","switch":0}})", "sp message has no index or switch or client_name member, msg is"},
      {R"({"data":{"index":1}})", "sp message has no index or switch or client_name member, msg is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    hostref::ClearLog();
    Send("T_MSG_SERVICE_SWITCH", c.content);
    EXPECT_TRUE(hostref::HasLog(c.log, 3));
  }
  EXPECT_TRUE(hostref::IpcSentMessages().empty());
}

TEST_F(SelfGuardIpcTest, OtherTypesAndAMissingWorkerAreIgnored) {
  Send("T_MSG_OTHER", R"({"network_connect":0})");
  EXPECT_TRUE(hostref::LogLines().empty());
  CSingleton<CSelfGuardWorker>::RemoveInstance();
  SetSelfGuardState(SELF_GUARD_STATE_NORMAL);
  Send("T_MSG_IPC_NETWORK_NOTIFY", R"({"network_connect":0})");
  EXPECT_EQ(m_ipc.GetDisconnectCount(), 0);
  m_pWorker = CSingleton<CSelfGuardWorker>::NewInstance();
}

class NoIpcTest : public RuntimeFixture {
  void ConfigureHost(hostref::HostSetup& setup) override { setup.hasIpc = false; }
};

TEST_F(NoIpcTest, WithoutTheBusTheMainThreadDoesNotStart) {
  CSelfGuardIpc ipc;
  EXPECT_FALSE(ipc.Init());
  EXPECT_FALSE(ipc.UnInit());
  EXPECT_FALSE(m_pMain->Start());
  EXPECT_TRUE(hostref::HasLog("init self guard ipc fail", 3));
  EXPECT_FALSE(m_pMain->IsThreadRunning());
}

}  // namespace
