// "T_MSG_PLUGIN_CLIENT_CONFIG" from the server, through its handler.
#include "fuzz/FuzzMachine.h"
#include "handlers/PluginClientConfigMsgHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sgfuzz::FreshMachine();
  sgfuzz::WorkerScope worker;
  CPluginClientConfigMsgHandler handler;
  handler.OnProtocolMessage(sgfuzz::AsString(data, size));
  return 0;
}
