#include "handlers/LaunchPluginAfterRebootMsgHandler.h"

#include "reboot/LaunchPluginAfterRebootConfig.h"

// The reset message's content is the new plug-in list; storing it clears the plug-ins' counts.
void CLaunchPluginAfterRebootMsgHandler::OnProtocolMessage(const std::string& msg) {
  CLaunchPluginAfterRebootConfig::StorePluginList(msg);
}
