#pragma once

#include <string>

#include "host/ProtocolHandler.h"

// Handler of the server message "T_MSG_PUSH_CLIENT_CONF".
class CClientConfMsgForSelfGuardHandler : public IProtocolHandler {
 public:
  void OnProtocolMessage(const std::string& msg) override;

  // Plug-in launch after reboot allowed (the switch file removed) or not (written, scrambled,
  // with 1); false when the file could not be changed.
  static bool SetPluginLaunchSwitch(bool allowed);
};
