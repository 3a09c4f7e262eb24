#pragma once

#include <string>

#include "module/ProtocolHandler.h"

// Handler of the server message "T_MSG_CHECK".
class CSelfGuardCheckMsgHandler : public IProtocolHandler {
 public:
  void OnProtocolMessage(const std::string& msg) override;
};
