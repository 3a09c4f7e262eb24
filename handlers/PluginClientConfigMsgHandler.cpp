#include "handlers/PluginClientConfigMsgHandler.h"

#include "module/ModuleLog.h"

namespace {
const char* const kSgLogFile = "PluginClientConfigMsgHandler.cpp";
}  // namespace

// The handling of this message is not built yet; it is only noted.
void CPluginClientConfigMsgHandler::OnProtocolMessage(const std::string&) {
  SG_LOG(4, "T_MSG_PLUGIN_CLIENT_CONFIG is not handled in this build");
}
