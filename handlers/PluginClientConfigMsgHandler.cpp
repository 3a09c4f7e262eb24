#include "handlers/PluginClientConfigMsgHandler.h"

#include <json/json.h>

#include <exception>

#include "SelfGuardUtil/SelfGuardFlags.h"
#include "host/Config.h"
#include "host/StringUtil.h"
#include "module/JsonParse.h"
#include "module/ModuleLog.h"
#include "runtime/SelfGuardWorker.h"

namespace {

const char* const kSgLogFile = "PluginClientConfigMsgHandler.cpp";

const char kPluginName[] = "kyrsecguard";

}  // namespace

void CPluginClientConfigMsgHandler::OnProtocolMessage(const std::string& msg) {
  CSelfGuardWorker* pWorker = CSingleton<CSelfGuardWorker>::GetInstance();
  if (pWorker == nullptr) {
    return;
  }
  Json::Value parsed;
  if (!ParseJsonObject(msg, parsed)) {
    SG_LOG(3, "pase T_MSG_PLUGIN_CLIENT_CONFIG message fail");
    return;
  }
  const Json::Value& root = parsed;  // const access: a missing key reads as null
  const Json::Value& pluginName = root["pluginName"];
  if (!pluginName.isString() || pluginName.asString() != kPluginName) {
    return;
  }
  const Json::Value& config = root["config"];
  if (!config.isObject()) {
    return;
  }

  // With a digest the store needs no copy of the configuration itself.
  std::string configText;
  std::string configMd5;
  const Json::Value& md5 = root["configMd5"];
  if (md5.isString()) {
    configMd5 = md5.asString();
  } else {
    configText = Json::FastWriter().write(config);
    if (!configText.empty() && configText.back() == '\n') {
      configText.pop_back();
    }
  }
  if (CConfig* pConfig = CSingleton<CConfig>::GetInstance()) {
    pConfig->SetSelfGuardConfig(configText, configMd5);
  }

  const Json::Value& enabled = config["sec_guard_enabled"];
  if (!enabled.isString()) {
    SG_LOG(3, "T_MSG_PLUGIN_CLIENT_CONFIG has no string item sec_guard_enabled");
    return;
  }
  // The switch is set first and kept when the driver refuses: a later enable follows it.
  if (qvt::CStringUtil::StringToInt(enabled.asString(), nullptr, 10) != 0) {
    SetSelfGuardSwitch(true);
    if (!pWorker->EnableSelfGuard()) {
      SG_LOG(3, "enable self guard driver fail when handle T_MSG_PLUGIN_CLIENT_CONFIG message");
    }
  } else {
    SetSelfGuardSwitch(false);
    if (!pWorker->DisableSelfGuard()) {
      SG_LOG(3, "disable driver fail when handle T_MSG_PLUGIN_CLIENT_CONFIG message");
    }
  }
}
