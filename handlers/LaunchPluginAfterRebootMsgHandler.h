#pragma once

#include <string>

#include "host/ProtocolHandler.h"

// Handler of the server message "T_MSG_RESET_PLUGIN_LAUNCH_COUNT".
class CLaunchPluginAfterRebootMsgHandler : public IProtocolHandler {
 public:
  void OnProtocolMessage(const std::string& msg) override;
};
