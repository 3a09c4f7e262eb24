// IPC bus: delivery to the clients registered for a type, unregistration during delivery, and
// what the module sends.
#include "host/Ipc.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "HostFixture.h"
#include "host/ToolUtil.h"

namespace hosttest {
namespace {

using qvt::CClock;
using qvt::CClockEvent;

class RecordingClient : public CIpcClientPriIntf {
 public:
  explicit RecordingClient(const std::string& name) { SetClientName(name); }
  void OnIpcMessage(const IpcMsg& msg) override {
    {
      std::lock_guard<std::mutex> lk(m);
      received.push_back(msg);
      thread = std::this_thread::get_id();
    }
    if (slow) {
      entered.Set();
      CClock::SleepMs(700);
      returned = true;
    }
  }
  std::vector<IpcMsg> Received() {
    std::lock_guard<std::mutex> lk(m);
    return received;
  }
  std::mutex m;
  std::vector<IpcMsg> received;
  std::thread::id thread;
  bool slow = false;
  CClockEvent entered;
  std::atomic<bool> returned{false};
};

class HostIpcTest : public HostTest {
 protected:
  CIpc* Ipc() { return CSingleton<CIpc>::GetInstance(); }
  void Register(RecordingClient& c, const std::set<std::string>& types) {
    ASSERT_TRUE(Ipc()->RegVirtualClient(&c));
    ASSERT_TRUE(Ipc()->RegClientMsg(&c, types, {}, false, false));
  }
};

TEST_F(HostIpcTest, MessagesReachEveryClientRegisteredForTheType) {
  RecordingClient guard("SelfGuard"), ui("Tray"), idle("Idle");
  Register(guard, {"protect_state", "upgrade"});
  Register(ui, {"protect_state"});
  ASSERT_TRUE(Ipc()->RegVirtualClient(&idle));
  EXPECT_EQ(hostref::IpcClients(),
            (std::map<std::string, std::vector<std::string>>{
                {"Idle", {}}, {"SelfGuard", {"protect_state", "upgrade"}}, {"Tray", {"protect_state"}}}));

  hostref::DeliverIpcMessage("protect_state", "{\"on\":1}", "orvel_service");
  hostref::DeliverIpcMessage("upgrade", "{}");
  hostref::DeliverIpcMessage("nobody", "{}");
  hostref::Settle();

  std::vector<IpcMsg> got = guard.Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].strSrcClient, "orvel_service");
  EXPECT_EQ(got[0].strMsgType, "protect_state");
  EXPECT_EQ(got[0].strContent, "{\"on\":1}");
  EXPECT_EQ(got[1].strMsgType, "upgrade");
  EXPECT_EQ(got[1].strSrcClient, "orvel_test");
  ASSERT_EQ(ui.Received().size(), 1u);
  EXPECT_TRUE(idle.Received().empty());
  EXPECT_NE(guard.thread, std::this_thread::get_id());
}

TEST_F(HostIpcTest, OnlyRegisteredClientsTakeMessageTypes) {
  RecordingClient c("Stranger");
  EXPECT_FALSE(Ipc()->RegClientMsg(&c, {"t"}, {}, false, false));
  EXPECT_EQ(qvt::CToolUtil::GetLastErrorCode(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(Ipc()->RegVirtualClient(nullptr));
  EXPECT_FALSE(Ipc()->UnRegVirtualClient(&c));
  EXPECT_TRUE(hostref::IpcClients().empty());
}

TEST_F(HostIpcTest, UnregistrationWaitsForTheRunningDelivery) {
  auto* c = new RecordingClient("SelfGuard");
  c->slow = true;
  Register(*c, {"t"});
  hostref::DeliverIpcMessage("t", "x");
  ASSERT_TRUE(c->entered.Wait(-1));
  EXPECT_TRUE(Ipc()->UnRegVirtualClient(c));
  EXPECT_TRUE(c->returned);
  EXPECT_EQ(CClock::MonoMs(), 700u);
  delete c;
  hostref::DeliverIpcMessage("t", "y");
  hostref::Settle();
  EXPECT_TRUE(hostref::IpcClients().empty());
}

TEST_F(HostIpcTest, ADeletedClientIsNoLongerCalled) {
  auto* gone = new RecordingClient("Gone");
  RecordingClient stays("Stays");
  Register(*gone, {"t"});
  Register(stays, {"t"});
  delete gone;  // without unregistering
  hostref::DeliverIpcMessage("t", "x");
  hostref::Settle();
  EXPECT_EQ(stays.Received().size(), 1u);
  EXPECT_EQ(hostref::IpcClients().count("Gone"), 0u);
}

TEST_F(HostIpcTest, SentMessagesAreRecordedAndPassedToTheSink) {
  std::vector<hostref::IpcSent> sunk;
  hostref::SetIpcSink([&](const hostref::IpcSent& m) { sunk.push_back(m); });
  CClock::Advance(42);
  EXPECT_TRUE(Ipc()->SendIpcMsg("Tray", "protect_state", "{\"on\":0}"));
  std::vector<hostref::IpcSent> sent = hostref::IpcSentMessages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].wallMs, kStartWall + 42);
  EXPECT_EQ(sent[0].client, "Tray");
  EXPECT_EQ(sent[0].type, "protect_state");
  EXPECT_EQ(sent[0].content, "{\"on\":0}");
  ASSERT_EQ(sunk.size(), 1u);
  EXPECT_EQ(sunk[0].content, "{\"on\":0}");
}

}  // namespace
}  // namespace hosttest
