#include "handlers/LaunchPluginAfterRebootMsgHandler.h"

#include "module/ModuleLog.h"

namespace {
const char* const kSgLogFile = "LaunchPluginAfterReboot.cpp";
}  // namespace

// The handling of this message is not built yet; it is only noted.
void CLaunchPluginAfterRebootMsgHandler::OnProtocolMessage(const std::string&) {
  SG_LOG(4, "T_MSG_RESET_PLUGIN_LAUNCH_COUNT is not handled in this build");
}
