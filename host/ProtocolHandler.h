// Interface through which the message transmit service delivers server messages.
#pragma once

#include <string>

class IProtocolHandler {
 public:
  virtual ~IProtocolHandler() {}
  // Called with the content (a JSON text) of each message of the registered type.
  virtual void OnProtocolMessage(const std::string& msg) = 0;
};
