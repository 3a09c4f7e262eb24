#pragma once

#include <string>

#include "module/ProtocolHandler.h"

// Handler of the server message "T_MSG_PUSH_CLIENT_CONF".
class CClientConfMsgForSelfGuardHandler : public IProtocolHandler {
 public:
  void OnProtocolMessage(const std::string& msg) override;
};
