#include "install/ErrorReport.h"

#include <json/json.h>

#include "host/LogMessage.h"
#include "host/MsgTransmit.h"
#include "host/Mt.h"
#include "host/StringUtil.h"

namespace {

void SendReport(const char* kind, const std::string& text) {
  qvt::CLogMessage::GetInstance()->WriteLogMessage(text, qvt::QVT_LOG_WARN);
  IMsgTransmitInterface* pTransmit = GetMsgTransmitInstance();
  if (pTransmit == nullptr) {
    return;
  }
  Json::Value report(Json::objectValue);
  // Converted before it goes into the value: jsoncpp reads bytes above 0x7F as UTF-8.
  report["info"] = qvt::CStringUtil::s2s_utf8(text);
  report["level"] = "error";
  report["subType"] = kind;
  pTransmit->SendMsg("T_MSG_KYRSECGUARD_APPERROR", report.toStyledString(), "", 2, 0);
}

}  // namespace

void ReportAppError(const std::string& text) { SendReport("KyrSecGuardAppError", text); }

void ReportDriverError(const std::string& text) { SendReport("KyrSecGuardDriverError", text); }

void ReportLaunchFailure(const std::string& pluginName, int code) {
  ReportAppError("launch " + pluginName + " error code is " + std::to_string(code));
  CMtIntf::AddExceptonInfo("self_guard_error", static_cast<uint64_t>(static_cast<int64_t>(code)),
                           false, true);
}
