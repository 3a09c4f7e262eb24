// Message transmit service: handlers per message type, a delivery thread for server messages,
// and the record of what the module sent.
#include "host/MsgTransmit.h"

#include <atomic>
#include <mutex>

#include "host/Clock.h"
#include "host/ref/HostControl.h"
#include "host/ref/services/DeliveryLane.h"
#include "host/ref/services/Services.h"
#include "host/ref/util/HostCall.h"

namespace hostref {
namespace detail {
namespace {

struct MsgRecords {
  std::mutex m;
  std::vector<SentMessage> sent;
  std::vector<std::string> undelivered;
  std::function<void(const SentMessage&)> sink;
};

// Never destroyed: the delivery thread and module objects may outlive static destruction.
MsgRecords& R() {
  static MsgRecords* r = new MsgRecords;
  return *r;
}

DeliveryLane<IProtocolHandler>& Lane() {
  static auto* lane = new DeliveryLane<IProtocolHandler>(
      [](IProtocolHandler* handler, const LaneMessage& msg) { handler->OnProtocolMessage(msg.content); },
      [](const LaneMessage& msg) {
        std::lock_guard<std::mutex> lk(R().m);
        R().undelivered.push_back(msg.type);
      });
  return *lane;
}

std::atomic<bool> g_available{true};

class MsgTransmitService : public IMsgTransmitInterface {
 public:
  bool AddProtocolHandler(const std::string& type, IProtocolHandler* handler) override {
    qvtref::HostCall call("AddProtocolHandler", [&] { return qvtref::CallArgs{{"type", type}}; });
    if (call.Faulted()) return false;
    if (handler == nullptr || type.empty()) return call.Fail(ERROR_INVALID_PARAMETER);
    Lane().Subscribe(type, handler);  // registering twice keeps one registration
    return call.Ok();
  }

  bool RemoveProtocolHandler(const std::string& type, IProtocolHandler* handler) override {
    return Lane().Unsubscribe(type, handler);
  }

  bool SendMsg(const std::string& type, const std::string& content, const std::string& traceId,
               int nPriority, int nFlags) override {
    // A message the service does not take is not sent: the proxy answers false.
    qvtref::HostCall call("SendMsg", [&] { return qvtref::CallArgs{{"type", type}}; });
    if (call.Faulted()) return false;
    SentMessage msg;
    msg.wallMs = qvt::CClock::WallMs();
    msg.type = type;
    msg.content = content;
    msg.traceId = traceId;
    msg.nPriority = nPriority;
    msg.nFlags = nFlags;
    std::function<void(const SentMessage&)> sink;
    {
      std::lock_guard<std::mutex> lk(R().m);
      sink = R().sink;
      // Copied only for a sink, which sees the message after the lock is let go.
      if (sink) {
        R().sent.push_back(msg);
      } else {
        R().sent.push_back(std::move(msg));
      }
    }
    if (sink) sink(msg);
    return true;
  }
};

MsgTransmitService& Service() {
  static auto* service = new MsgTransmitService;
  return *service;
}

}  // namespace

void MsgSetAvailable(bool available) { g_available = available; }

void MsgReset() {
  Lane().Clear();
  std::lock_guard<std::mutex> lk(R().m);
  R().sent.clear();
  R().undelivered.clear();
}

void MsgStop() {
  Lane().Stop();
  Lane().Clear();
  std::lock_guard<std::mutex> lk(R().m);
  R().sink = nullptr;
}

bool MsgIdle() { return Lane().Idle(); }
uint64_t MsgHandled() { return Lane().Handled(); }

}  // namespace detail

std::vector<SentMessage> SentMessages() {
  std::lock_guard<std::mutex> lk(detail::R().m);
  return detail::R().sent;
}

std::vector<SentMessage> SentMessagesOf(const std::string& type) {
  std::vector<SentMessage> out;
  std::lock_guard<std::mutex> lk(detail::R().m);
  for (const SentMessage& m : detail::R().sent) {
    if (m.type == type) out.push_back(m);
  }
  return out;
}

void ClearSentMessages() {
  std::lock_guard<std::mutex> lk(detail::R().m);
  detail::R().sent.clear();
}

void SetMessageSink(std::function<void(const SentMessage&)> sink) {
  std::lock_guard<std::mutex> lk(detail::R().m);
  detail::R().sink = std::move(sink);
}

std::map<std::string, int> RegisteredHandlers() {
  std::map<std::string, int> out;
  for (const auto& s : detail::Lane().Subscriptions()) ++out[s.first];
  return out;
}

void DeliverServerMessage(const std::string& type, const std::string& content) {
  detail::Lane().Post(detail::LaneMessage{type, content, std::string()});
}

std::vector<std::string> UndeliveredTypes() {
  std::lock_guard<std::mutex> lk(detail::R().m);
  return detail::R().undelivered;
}

}  // namespace hostref

IMsgTransmitInterface* GetMsgTransmitInstance() {
  if (!hostref::detail::g_available) return nullptr;
  return &hostref::detail::Service();
}
