#pragma once

#include <string>

#include "host/ProtocolHandler.h"

// Handler of the server message "T_MSG_CHECK": acknowledges a driver command with
// "T_MSG_CHECK_RSP" and queues it on the worker, which reports its outcome.
class CSelfGuardCheckMsgHandler : public IProtocolHandler {
 public:
  void OnProtocolMessage(const std::string& msg) override;
};
