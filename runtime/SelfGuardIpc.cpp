#include "runtime/SelfGuardIpc.h"

#include <json/json.h>

#include <set>

#include "SelfGuardUtil/SelfGuardFlags.h"
#include "kernel/DriverSecGuard.h"
#include "module/JsonParse.h"
#include "module/ModuleLog.h"
#include "runtime/SelfGuardWorker.h"

namespace {

const char* const kSgLogFile = "SelfGuardIpc.cpp";

const char kClientName[] = "self_guard_client";
const char kNetworkNotify[] = "T_MSG_IPC_NETWORK_NOTIFY";
const char kLoginRsp[] = "T_MSG_LOGIN_RSP";
const char kServiceSwitch[] = "T_MSG_SERVICE_SWITCH";
const char kServiceSwitchRsp[] = "T_MSG_SERVICE_SWITCH_RSP";

// Outages before protection goes off, and before the driver is removed.
const int kDisableAfter = 5;
const int kRemoveAfter = 30;

}  // namespace

CSelfGuardIpc::CSelfGuardIpc() : m_nDisconnectCount(0) {}

CSelfGuardIpc::~CSelfGuardIpc() {}

bool CSelfGuardIpc::Init() {
  CIpc* pIpc = CSingleton<CIpc>::GetInstance();
  if (pIpc == nullptr) {
    return false;
  }
  SetClientName(kClientName);
  pIpc->RegVirtualClient(this);
  const std::set<std::string> types = {kNetworkNotify, kLoginRsp, kServiceSwitch};
  if (!pIpc->RegClientMsg(this, types, std::set<std::string>(), true, false)) {
    // A failed Init leaves nothing on the bus: the caller treats the client as not started.
    pIpc->UnRegVirtualClient(this);
    return false;
  }
  return true;
}

bool CSelfGuardIpc::UnInit() {
  CIpc* pIpc = CSingleton<CIpc>::GetInstance();
  if (pIpc == nullptr) {
    return false;
  }
  pIpc->UnRegVirtualClient(this);
  return true;
}

void CSelfGuardIpc::OnIpcMessage(const IpcMsg& msg) {
  CSelfGuardWorker* pWorker = CSingleton<CSelfGuardWorker>::GetInstance();
  if (pWorker == nullptr) {
    return;
  }
  if (msg.strMsgType == kServiceSwitch) {
    HandleServiceSwitch(msg.strContent);
  } else if (msg.strMsgType == kLoginRsp) {
    m_nDisconnectCount = 0;
    SG_LOG(4, "begin to enable self guard after reconnect");
    pWorker->EnableSelfGuard();
  } else if (msg.strMsgType == kNetworkNotify) {
    HandleNetworkNotify(msg.strContent);
  }
}

void CSelfGuardIpc::HandleNetworkNotify(const std::string& content) {
  Json::Value root;
  if (!ParseJsonObject(content, root)) {
    SG_LOG(3, "pase T_MSG_IPC_NETWORK_NOTIFY message fail");
    return;
  }
  const Json::Value& connect = root["network_connect"];
  if (!connect.isInt()) {
    SG_LOG(3, "parse T_MSG_IPC_NETWORK_NOTIFY message fail");
    return;
  }
  if (connect.asInt() != 0) {
    return;
  }
  int state = GetSelfGuardState();
  if (state != SELF_GUARD_STATE_NORMAL && state != SELF_GUARD_STATE_DISABLED) {
    return;
  }
  ++m_nDisconnectCount;
  if (m_nDisconnectCount < kDisableAfter) {
    return;
  }
  SG_LOG(3, "network disconnect count is %d", m_nDisconnectCount);
  CSelfGuardWorker* pWorker = CSingleton<CSelfGuardWorker>::GetInstance();
  pWorker->DisableSelfGuard();
  if (m_nDisconnectCount > kRemoveAfter) {
    std::string errText;
    pWorker->UninstallSelfGuard(errText, true);
  }
}

void CSelfGuardIpc::HandleServiceSwitch(const std::string& content) {
  SG_LOG(4, "receive sp message");
  Json::Value root;
  if (!ParseJsonObject(content, root)) {
    SG_LOG(3, "parse sp message fail");
    return;
  }
  const Json::Value& data = root["data"];
  if (!data.isObject()) {
    SG_LOG(3, "sp message has no data member, msg is %s", content.c_str());
    return;
  }
  const Json::Value& onOff = data["switch"];
  const Json::Value& index = data["index"];
  if (!onOff.isInt() || !index.isInt()) {
    SG_LOG(3, "sp message has no index or switch or client_name member, msg is %s",
           content.c_str());
    return;
  }
  IDriverSecGuard* pDriver = GetDriverSecGuard();
  int result = (pDriver != nullptr && pDriver->SetServiceProtect(onOff.asInt() != 0)) ? 0 : 1;
  CIpc* pIpc = CSingleton<CIpc>::GetInstance();
  if (pIpc == nullptr) {
    return;
  }
  Json::Value reply(Json::objectValue);
  reply["index"] = index.asInt();
  reply["switch"] = onOff.asInt();
  reply["result"] = result;
  pIpc->SendIpcMsg(GetClientName(), kServiceSwitchRsp, reply.toStyledString());
}
