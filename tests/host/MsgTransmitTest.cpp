// Message transmit service: delivery to the handlers of a type on the service's thread, messages
// nobody takes, removal during delivery, and what the module sends.
#include "host/MsgTransmit.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "HostFixture.h"
#include "host/Ipc.h"
#include "host/ToolUtil.h"

namespace hosttest {
namespace {

using qvt::CClock;
using qvt::CClockEvent;

class RecordingHandler : public IProtocolHandler {
 public:
  explicit RecordingHandler(std::string name = "") : m_name(std::move(name)) {}
  void OnProtocolMessage(const std::string& msg) override {
    std::lock_guard<std::mutex> lk(m);
    received.push_back(msg);
    threads.push_back(std::this_thread::get_id());
    if (order != nullptr) order->push_back(m_name);
    if (onMessage) onMessage(msg);
  }
  std::vector<std::string> Received() {
    std::lock_guard<std::mutex> lk(m);
    return received;
  }
  std::mutex m;
  std::vector<std::string> received;
  std::vector<std::thread::id> threads;
  std::vector<std::string>* order = nullptr;  // shared by handlers of one test; single thread
  std::function<void(const std::string&)> onMessage;

 private:
  std::string m_name;
};

class HostMsgTransmitTest : public HostTest {
 protected:
  IMsgTransmitInterface* Msg() { return GetMsgTransmitInstance(); }
};

TEST_F(HostMsgTransmitTest, MessagesReachTheHandlersOfTheirTypeInOrderOnTheServiceThread) {
  RecordingHandler policy("policy1"), policy2("policy2"), other;
  std::vector<std::string> order;
  policy.order = &order;
  policy2.order = &order;
  ASSERT_NE(Msg(), nullptr);
  ASSERT_TRUE(Msg()->AddProtocolHandler("policy", &policy));
  ASSERT_TRUE(Msg()->AddProtocolHandler("policy", &policy2));
  ASSERT_TRUE(Msg()->AddProtocolHandler("other", &other));
  EXPECT_EQ(hostref::RegisteredHandlers(), (std::map<std::string, int>{{"policy", 2}, {"other", 1}}));

  hostref::DeliverServerMessage("policy", "{\"n\":1}");
  hostref::DeliverServerMessage("other", "{\"o\":1}");
  hostref::DeliverServerMessage("policy", "{\"n\":2}");
  hostref::Settle();

  EXPECT_EQ(policy.Received(), (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}"}));
  EXPECT_EQ(policy2.Received(), policy.Received());
  EXPECT_EQ(other.Received(), std::vector<std::string>{"{\"o\":1}"});
  EXPECT_EQ(order, (std::vector<std::string>{"policy1", "policy2", "policy1", "policy2"}));
  EXPECT_NE(policy.threads[0], std::this_thread::get_id());
  EXPECT_EQ(policy.threads[0], other.threads[0]);
  EXPECT_TRUE(hostref::UndeliveredTypes().empty());
}

TEST_F(HostMsgTransmitTest, AMessageWithoutHandlerIsRecordedAsUndelivered) {
  RecordingHandler h;
  ASSERT_TRUE(Msg()->AddProtocolHandler("policy", &h));
  EXPECT_TRUE(Msg()->AddProtocolHandler("policy", &h));  // twice is still one registration
  EXPECT_EQ(hostref::RegisteredHandlers()["policy"], 1);
  EXPECT_FALSE(Msg()->AddProtocolHandler("policy", nullptr));
  hostref::DeliverServerMessage("unknown", "{}");
  hostref::Settle();
  EXPECT_TRUE(Msg()->RemoveProtocolHandler("policy", &h));
  EXPECT_FALSE(Msg()->RemoveProtocolHandler("policy", &h));
  hostref::DeliverServerMessage("policy", "{}");
  hostref::Settle();
  EXPECT_TRUE(h.Received().empty());
  EXPECT_EQ(hostref::UndeliveredTypes(), (std::vector<std::string>{"unknown", "policy"}));
  EXPECT_TRUE(hostref::RegisteredHandlers().empty());
}

// A handler that takes clock time, so that it is still running when it is removed.
class SlowHandler : public IProtocolHandler {
 public:
  SlowHandler(CClockEvent* entered, std::atomic<bool>* returned)
      : m_entered(entered), m_returned(returned) {}
  void OnProtocolMessage(const std::string&) override {
    m_entered->Set();
    CClock::SleepMs(1000);
    m_payload.assign(64, 'x');  // touches the object after the wait
    *m_returned = true;
  }

 private:
  CClockEvent* m_entered;
  std::atomic<bool>* m_returned;
  std::string m_payload;
};

TEST_F(HostMsgTransmitTest, RemovalWaitsForTheRunningDeliverySoTheHandlerMayBeDeleted) {
  CClockEvent entered;
  std::atomic<bool> returned{false};
  auto* h = new SlowHandler(&entered, &returned);
  ASSERT_TRUE(Msg()->AddProtocolHandler("policy", h));
  hostref::DeliverServerMessage("policy", "{}");
  ASSERT_TRUE(entered.Wait(-1));
  EXPECT_FALSE(returned);
  EXPECT_TRUE(Msg()->RemoveProtocolHandler("policy", h));
  EXPECT_TRUE(returned);
  EXPECT_EQ(CClock::MonoMs(), 1000u);
  delete h;
  hostref::DeliverServerMessage("policy", "{}");
  hostref::Settle();
  EXPECT_EQ(hostref::UndeliveredTypes(), std::vector<std::string>{"policy"});
}

TEST_F(HostMsgTransmitTest, HandlersMayRemoveThemselvesAndOthersDuringDelivery) {
  RecordingHandler first("first"), second("second");
  first.onMessage = [&](const std::string&) {
    // From the delivery itself: neither call may wait for the delivery.
    EXPECT_TRUE(Msg()->RemoveProtocolHandler("policy", &first));
    EXPECT_TRUE(Msg()->RemoveProtocolHandler("policy", &second));
  };
  ASSERT_TRUE(Msg()->AddProtocolHandler("policy", &first));
  ASSERT_TRUE(Msg()->AddProtocolHandler("policy", &second));
  hostref::DeliverServerMessage("policy", "{}");
  hostref::Settle();
  EXPECT_EQ(first.Received().size(), 1u);
  EXPECT_TRUE(second.Received().empty());  // removed before its turn came
}

TEST_F(HostMsgTransmitTest, SendMsgIsRecordedAndPassedToTheSink) {
  std::vector<hostref::SentMessage> sunk;
  hostref::SetMessageSink([&](const hostref::SentMessage& m) { sunk.push_back(m); });
  CClock::Advance(1500);
  EXPECT_TRUE(Msg()->SendMsg("selfguard_status", "{\"s\":1}", "trace-1", 3, 8));
  EXPECT_TRUE(Msg()->SendMsg("selfguard_event", "{}", "", 0, 0));

  std::vector<hostref::SentMessage> sent = hostref::SentMessages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].wallMs, kStartWall + 1500);
  EXPECT_EQ(sent[0].type, "selfguard_status");
  EXPECT_EQ(sent[0].content, "{\"s\":1}");
  EXPECT_EQ(sent[0].traceId, "trace-1");
  EXPECT_EQ(sent[0].nPriority, 3);
  EXPECT_EQ(sent[0].nFlags, 8);
  ASSERT_EQ(hostref::SentMessagesOf("selfguard_event").size(), 1u);
  ASSERT_EQ(sunk.size(), 2u);
  EXPECT_EQ(sunk[1].type, "selfguard_event");
  hostref::ClearSentMessages();
  EXPECT_TRUE(hostref::SentMessages().empty());
}

TEST_F(HostMsgTransmitTest, AHandlerMayAnswerFromItsDelivery) {
  RecordingHandler h;
  h.onMessage = [&](const std::string& msg) { Msg()->SendMsg("reply", msg, "", 0, 0); };
  std::thread::id sinkThread;
  hostref::SetMessageSink([&](const hostref::SentMessage&) { sinkThread = std::this_thread::get_id(); });
  ASSERT_TRUE(Msg()->AddProtocolHandler("ask", &h));
  hostref::DeliverServerMessage("ask", "q");
  hostref::Settle();
  ASSERT_EQ(hostref::SentMessagesOf("reply").size(), 1u);
  EXPECT_EQ(hostref::SentMessagesOf("reply")[0].content, "q");
  EXPECT_EQ(sinkThread, h.threads.at(0));
}

class RelayClient : public CIpcClientPriIntf {
 public:
  void OnIpcMessage(const IpcMsg& msg) override {
    std::lock_guard<std::mutex> lk(m);
    received.push_back(msg.strContent);
  }
  std::vector<std::string> Received() {
    std::lock_guard<std::mutex> lk(m);
    return received;
  }
  std::mutex m;
  std::vector<std::string> received;
};

TEST_F(HostMsgTransmitTest, SettleCoversChainedWorkButNotWorkThatWaitsForTime) {
  // A server message whose handler forwards it on the IPC bus: one Settle sees both through.
  RelayClient client;
  client.SetClientName("Relay");
  CIpc* ipc = CSingleton<CIpc>::GetInstance();
  ASSERT_TRUE(ipc->RegVirtualClient(&client));
  ASSERT_TRUE(ipc->RegClientMsg(&client, {"relayed"}, {}, false, false));
  RecordingHandler forward;
  forward.onMessage = [](const std::string& msg) { hostref::DeliverIpcMessage("relayed", msg); };
  ASSERT_TRUE(Msg()->AddProtocolHandler("forward", &forward));
  hostref::DeliverServerMessage("forward", "m1");
  hostref::Settle();
  EXPECT_EQ(client.Received(), std::vector<std::string>{"m1"});
  EXPECT_EQ(CClock::MonoMs(), 0u);  // settling never moves time

  // A handler that sleeps on the clock cannot finish while time stands still: Settle returns
  // with the delivery still open instead of waiting for ever.
  CClockEvent entered;
  std::atomic<bool> returned{false};
  SlowHandler slow(&entered, &returned);
  ASSERT_TRUE(Msg()->AddProtocolHandler("slow", &slow));
  hostref::DeliverServerMessage("slow", "{}");
  hostref::Settle();
  EXPECT_TRUE(entered.IsSet());
  EXPECT_FALSE(returned);
  CClock::Advance(1000);
  hostref::Settle();
  EXPECT_TRUE(returned);
  ipc->UnRegVirtualClient(&client);
}

}  // namespace
}  // namespace hosttest
