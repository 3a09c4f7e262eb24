#include "handlers/SelfGuardCheckMsgHandler.h"

#include <json/json.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <exception>

#include "SelfGuardUtil/SelfGuardFlags.h"
#include "host/AlgorithmUtil.h"
#include "host/MsgTransmit.h"
#include "module/JsonParse.h"
#include "module/ModuleLog.h"
#include "runtime/SelfGuardWorker.h"

namespace {

const char* const kSgLogFile = "SelfGuardCheckMsgHandler.cpp";

const char kCheckRsp[] = "T_MSG_CHECK_RSP";
const char kRtapCheck[] = "rtap";
const char kViewType[] = "--kyrsecguard-config";
const char kRtapOk[] = "Add Rtap Ok";

const size_t kParseStackBytes = 1024;
const size_t kReplyBufferBytes = 256;

// The outer message comes straight from the network. The iterative parser keeps its nesting on
// the heap, so a deeply nested text cannot exhaust this thread's stack; the memory-pool DOM is
// released without walking it.
const unsigned kOuterParseFlags = rapidjson::kParseIterativeFlag;

// A string member of the outer message, embedded NULs included.
bool GetOuterString(const rapidjson::Value& obj, const char* key, std::string& out) {
  rapidjson::Value::ConstMemberIterator it = obj.FindMember(key);
  if (it == obj.MemberEnd() || !it->value.IsString()) {
    return false;
  }
  out.assign(it->value.GetString(), it->value.GetStringLength());
  return true;
}

// A string member of the inner parameter; anything else reads as "".
std::string GetParamString(const Json::Value& obj, const char* key) {
  const Json::Value& value = obj[key];
  if (!value.isString()) {
    SG_LOG(3, "can not find string for key %s", key);
    return std::string();
  }
  return value.asString();
}

// The Base64 "view_param": true with the command type when it names a command.
bool ParseRtapParam(const std::string& param, std::string& cmdType) {
  if (param.empty()) {
    return false;
  }
  std::string decoded = qvt::CAlgorithmUtil::fromBase64(param);
  if (decoded.empty()) {
    return false;
  }
  Json::Value parsed;
  if (!ParseJsonObject(decoded, parsed)) {
    SG_LOG(3, "invaild RTAP param json.");
    return false;
  }
  const Json::Value& root = parsed;  // const access: a missing key reads as null
  const Json::Value& checkInfo = root["check_info"];
  if (!checkInfo.isObject()) {
    SG_LOG(3, "there is no check_info");
    return false;
  }
  const Json::Value& config = checkInfo[kViewType];
  if (!config.isObject()) {
    return false;
  }
  cmdType = GetParamString(config, "cmdType");
  if (cmdType.empty()) {
    return false;
  }
  if (cmdType == "install") {
    // Read for its log line only; the installation takes its version from the shipped driver.
    GetParamString(config, "version");
    if (!config["kernelGray"].isBool()) {
      SG_LOG(3, "can not find kernelGray");
      return false;
    }
  }
  return true;
}

rapidjson::Value JsonString(const std::string& text, rapidjson::Document::AllocatorType& alloc) {
  return rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), alloc);
}

void SendCheckRsp(const std::string& check, const std::string& cmdIdx, const std::string& result,
                  bool ret, const std::string& traceId) {
  rapidjson::Document doc;
  doc.SetObject();
  rapidjson::Document::AllocatorType& alloc = doc.GetAllocator();
  doc.AddMember("cmd_idx", JsonString(cmdIdx, alloc), alloc);
  doc.AddMember("check", JsonString(check, alloc), alloc);
  doc.AddMember("check_ret", rapidjson::Value(ret), alloc);
  doc.AddMember("check_result", JsonString(result, alloc), alloc);

  rapidjson::StringBuffer buffer(nullptr, kReplyBufferBytes);
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  if (!doc.Accept(writer)) {
    return;
  }
  IMsgTransmitInterface* pTransmit = GetMsgTransmitInstance();
  if (pTransmit == nullptr) {
    return;
  }
  pTransmit->SendMsg(kCheckRsp, std::string(buffer.GetString(), buffer.GetSize()), traceId, 2, 0);
}

}  // namespace

void CSelfGuardCheckMsgHandler::OnProtocolMessage(const std::string& msg) {
  if (msg.empty()) {
    SG_LOG(3, "CRtapMsgHandler Msg Null");
    return;
  }
  // The reader takes a NUL byte for the end of the text; JSON never holds one unescaped, so a
  // text with one is malformed rather than cut short.
  rapidjson::Document doc(nullptr, kParseStackBytes);
  if (msg.find('\0') != std::string::npos ||
      doc.Parse<kOuterParseFlags>(msg.data(), msg.size()).HasParseError() || !doc.IsObject()) {
    SG_LOG(3, "invalid json in RTAP msg");
    return;
  }

  std::string check;
  std::string cmdIdx;
  std::string viewType;
  std::string viewObject;
  std::string viewParam;
  if (!GetOuterString(doc, "check", check) || !GetOuterString(doc, "cmd_idx", cmdIdx) ||
      !GetOuterString(doc, "view_type", viewType) ||
      !GetOuterString(doc, "view_object", viewObject) ||
      !GetOuterString(doc, "view_param", viewParam)) {
    SG_LOG(3, "rtap message param error");
    return;
  }
  // Check messages for the other plug-ins are not ours to answer.
  if (check != kRtapCheck || viewType != kViewType) {
    return;
  }
  std::string traceId;
  GetOuterString(doc, "traceId", traceId);

  // Acknowledges receipt only: the command's outcome comes later from the worker.
  SendCheckRsp(check, cmdIdx, kRtapOk, true, traceId);
  SG_LOG(4, "get --kyrsecguard-config message, cmd index is %s", cmdIdx.c_str());

  SelfGuardTask task;
  if (!ParseRtapParam(viewParam, task.strCmdType)) {
    return;
  }
  task.strTaskId = viewObject;
  task.strCmdIdx = cmdIdx;

  // Set before queuing, so that the request is known even when the queue is full.
  if (task.strCmdType == "force_uninstall") {
    SetForceUninstallFlag(true);
  }
  if (CSelfGuardWorker* pWorker = CSingleton<CSelfGuardWorker>::GetInstance()) {
    pWorker->AddTask(task);
  }
}
