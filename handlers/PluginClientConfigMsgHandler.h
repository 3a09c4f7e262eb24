#pragma once

#include <string>

#include "host/ProtocolHandler.h"

// Handler of the server message "T_MSG_PLUGIN_CLIENT_CONFIG": hands this plug-in's
// configuration to the configuration store and switches protection on or off from it.
class CPluginClientConfigMsgHandler : public IProtocolHandler {
 public:
  void OnProtocolMessage(const std::string& msg) override;
};
