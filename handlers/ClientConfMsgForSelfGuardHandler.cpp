#include "handlers/ClientConfMsgForSelfGuardHandler.h"

#include <json/json.h>

#include "SelfGuardUtil/SelfGuardFlags.h"
#include "host/FileUtil.h"
#include "host/OrvelPathInfo.h"
#include "host/StringUtil.h"
#include "module/JsonParse.h"
#include "module/ModuleLog.h"
#include "reboot/LaunchPluginAfterRebootConfig.h"

namespace {
const char* const kSgLogFile = "ClientConfMsgForSelfGuardHandler.cpp";
}  // namespace

bool CClientConfMsgForSelfGuardHandler::SetPluginLaunchSwitch(bool allowed) {
  return allowed ? CLaunchPluginAfterRebootConfig::ClearLaunchSwitch()
                 : CLaunchPluginAfterRebootConfig::SetLaunchSwitch();
}

void CClientConfMsgForSelfGuardHandler::OnProtocolMessage(const std::string& msg) {
  Json::Value root;
  if (!ParseJsonObject(msg, root)) {
    SG_LOG(3, "parse T_MSG_PUSH_CLIENT_CONF message fail");
    return;
  }
  const Json::Value& conf = root["client_conf"];
  if (!conf.isObject()) {
    return;
  }
  const Json::Value& mode = conf["self_guard_mode"];
  if (mode.isString() && !mode.asString().empty()) {
    const std::string text = mode.asString();
    SG_LOG(4, "self_guard_mode config is %s", text.c_str());
    bool ok = false;
    int64_t value = qvt::CStringUtil::StringToInt(text, &ok, 10);
    if (ok) {
      SetSelfGuardMode(value);
    } else {
      SG_LOG(3, "parse self_guard_mode config %s to int fail", text.c_str());
    }
  }
  if ((GetSelfGuardMode() & 2) != 0) {
    SG_LOG(4, "disable plugin launch");
    SetPluginLaunchSwitch(false);
  } else {
    SetPluginLaunchSwitch(true);
  }
  SetConfigReceivedFlag(true);
}
