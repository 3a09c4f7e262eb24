// "T_MSG_PLUGIN_CLIENT_CONFIG" from the server, through its handler, with the driver running:
// once while it protects and once while protection is off, so that the switch it asks for is
// carried out either way.
#include "fuzz/FuzzMachine.h"
#include "handlers/PluginClientConfigMsgHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sgfuzz::FreshMachine();
  sgfuzz::WorkerScope worker;
  sgfuzz::LoadDriver();
  CPluginClientConfigMsgHandler handler;
  for (int state : {SELF_GUARD_STATE_NORMAL, SELF_GUARD_STATE_DISABLED}) {
    SetSelfGuardState(state);
    SetSelfGuardSwitch(true);
    handler.OnProtocolMessage(sgfuzz::AsString(data, size));
  }
  return 0;
}
