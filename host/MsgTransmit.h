// Server message transmit service (orvelMsgTransmitProxy).
#pragma once

#include <string>

#include "host/HostApi.h"
#include "host/ProtocolHandler.h"

class IMsgTransmitInterface {
 public:
  virtual ~IMsgTransmitInterface() {}
  // From now on every server message of `type` goes to handler->OnProtocolMessage on the
  // service's thread. True when registered.
  virtual bool AddProtocolHandler(const std::string& type, IProtocolHandler* handler) = 0;
  virtual bool RemoveProtocolHandler(const std::string& type, IProtocolHandler* handler) = 0;
  // Sends one message to the server: content is UTF-8 JSON text.
  virtual bool SendMsg(const std::string& type, const std::string& content,
                       const std::string& traceId, int nPriority, int nFlags) = 0;
};

// Null when the service is absent.
ORVELMSG_API IMsgTransmitInterface* GetMsgTransmitInstance();
