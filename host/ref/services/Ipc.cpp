// Local IPC bus: virtual clients, the message types each takes, a bus thread for delivery and
// the record of what the module sent.
#include "host/Ipc.h"

#include <algorithm>
#include <mutex>

#include "host/Clock.h"
#include "host/ref/HostControl.h"
#include "host/ref/services/DeliveryLane.h"
#include "host/ref/services/Services.h"
#include "host/ref/util/HostCall.h"

// The one instance every library shares; its visibility comes from the header's declaration.
template class CSingleton<CIpc>;

namespace hostref {
namespace detail {
namespace {

struct IpcRecords {
  std::mutex m;
  std::vector<CIpcClientPriIntf*> clients;  // registered, in order
  std::vector<IpcSent> sent;
  std::function<void(const IpcSent&)> sink;
};

// Never destroyed: the bus thread and module objects may outlive static destruction.
IpcRecords& R() {
  static IpcRecords* r = new IpcRecords;
  return *r;
}

DeliveryLane<CIpcClientPriIntf>& Lane() {
  static auto* lane = new DeliveryLane<CIpcClientPriIntf>(
      [](CIpcClientPriIntf* client, const LaneMessage& msg) {
        IpcMsg ipc;
        ipc.strSrcClient = msg.from;
        ipc.strMsgType = msg.type;
        ipc.strContent = msg.content;
        client->OnIpcMessage(ipc);
      },
      nullptr);
  return *lane;
}

// Removes the client and its message types; waits for a delivery to it that runs now.
bool Unregister(CIpcClientPriIntf* client) {
  bool found = false;
  {
    std::lock_guard<std::mutex> lk(R().m);
    auto it = std::find(R().clients.begin(), R().clients.end(), client);
    if (it != R().clients.end()) {
      R().clients.erase(it);
      found = true;
    }
  }
  Lane().UnsubscribeAll(client);
  return found;
}

}  // namespace

void IpcReset() {
  Lane().Clear();
  std::lock_guard<std::mutex> lk(R().m);
  R().clients.clear();
  R().sent.clear();
}

void IpcStop() {
  Lane().Stop();
  Lane().Clear();
  std::lock_guard<std::mutex> lk(R().m);
  R().clients.clear();
  R().sink = nullptr;
}

bool IpcIdle() { return Lane().Idle(); }
uint64_t IpcHandled() { return Lane().Handled(); }

}  // namespace detail

std::vector<IpcSent> IpcSentMessages() {
  std::lock_guard<std::mutex> lk(detail::R().m);
  return detail::R().sent;
}

void SetIpcSink(std::function<void(const IpcSent&)> sink) {
  std::lock_guard<std::mutex> lk(detail::R().m);
  detail::R().sink = std::move(sink);
}

std::map<std::string, std::vector<std::string>> IpcClients() {
  std::map<std::string, std::vector<std::string>> out;
  std::vector<CIpcClientPriIntf*> clients;
  {
    std::lock_guard<std::mutex> lk(detail::R().m);
    clients = detail::R().clients;
  }
  for (CIpcClientPriIntf* c : clients) out[c->GetClientName()];
  for (const auto& s : detail::Lane().Subscriptions()) {
    std::vector<std::string>& types = out[s.second->GetClientName()];
    if (std::find(types.begin(), types.end(), s.first) == types.end()) types.push_back(s.first);
  }
  for (auto& entry : out) std::sort(entry.second.begin(), entry.second.end());
  return out;
}

void DeliverIpcMessage(const std::string& type, const std::string& content,
                       const std::string& fromClient) {
  detail::Lane().Post(detail::LaneMessage{type, content, fromClient});
}

}  // namespace hostref

// ---------------------------------------------------------------------------------------------

CIpcClientPriIntf::CIpcClientPriIntf() {}

// A client deleted without unregistering must not be called again.
CIpcClientPriIntf::~CIpcClientPriIntf() { hostref::detail::Unregister(this); }

void CIpcClientPriIntf::OnIpcMessage(const IpcMsg&) {}

void CIpcClientPriIntf::IpcRecvData(unsigned int, const char*, int) {}

CIpc::CIpc() {}

CIpc::~CIpc() {}

bool CIpc::RegVirtualClient(CIpcClientPriIntf* client) {
  qvtref::HostCall call("RegVirtualClient", [&] {
    return qvtref::CallArgs{{"name", client != nullptr ? client->GetClientName() : std::string()}};
  });
  if (call.Faulted()) return false;
  if (client == nullptr) return call.Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lk(hostref::detail::R().m);
  auto& clients = hostref::detail::R().clients;
  if (std::find(clients.begin(), clients.end(), client) == clients.end()) clients.push_back(client);
  return call.Ok();
}

// Adds `types` to what the client takes. `second` and the flags have no meaning on this bus.
bool CIpc::RegClientMsg(CIpcClientPriIntf* client, const std::set<std::string>& types,
                        const std::set<std::string>& /*second*/, bool, bool) {
  qvtref::HostCall call("RegClientMsg", [&] {
    return qvtref::CallArgs{{"name", client != nullptr ? client->GetClientName() : std::string()}};
  });
  if (call.Faulted()) return false;
  // Only a registered client can take messages. The lock keeps a concurrent unregistration
  // from slipping between the check and the subscription.
  std::lock_guard<std::mutex> lk(hostref::detail::R().m);
  auto& clients = hostref::detail::R().clients;
  if (client == nullptr || std::find(clients.begin(), clients.end(), client) == clients.end()) {
    return call.Fail(ERROR_INVALID_PARAMETER);
  }
  for (const std::string& type : types) hostref::detail::Lane().Subscribe(type, client);
  return call.Ok();
}

bool CIpc::UnRegVirtualClient(CIpcClientPriIntf* client) {
  return client != nullptr && hostref::detail::Unregister(client);
}

bool CIpc::SendIpcMsg(const std::string& client, const std::string& type,
                      const std::string& content) {
  hostref::IpcSent msg;
  msg.wallMs = qvt::CClock::WallMs();
  msg.client = client;
  msg.type = type;
  msg.content = content;
  std::function<void(const hostref::IpcSent&)> sink;
  {
    std::lock_guard<std::mutex> lk(hostref::detail::R().m);
    hostref::detail::R().sent.push_back(msg);
    sink = hostref::detail::R().sink;
  }
  if (sink) sink(msg);
  return true;
}
