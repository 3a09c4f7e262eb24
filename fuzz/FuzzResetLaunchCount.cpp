// "T_MSG_RESET_PLUGIN_LAUNCH_COUNT" from the server, through its handler, with a counter file
// for every plug-in name the list could hold, and the list it stores read back.
#include "fuzz/FuzzMachine.h"
#include "handlers/LaunchPluginAfterRebootMsgHandler.h"
#include "reboot/BookkeepingScramble.h"
#include "reboot/LaunchPluginAfterRebootConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sgfuzz::FreshMachine();
  sgfuzz::WriteMachineFile(std::string(sgfuzz::kClientDir) + "/kyrsecguard", ScrambleBookkeeping("2"));
  CLaunchPluginAfterRebootMsgHandler handler;
  handler.OnProtocolMessage(sgfuzz::AsString(data, size));
  CLaunchPluginAfterRebootConfig::ReadPluginList();
  return 0;
}
