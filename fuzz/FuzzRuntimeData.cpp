// The plug-ins' run-time data "/plugin_runtime.data".
#include "fuzz/FuzzMachine.h"
#include "reboot/LaunchPluginAfterRebootConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sgfuzz::FreshMachine();
  sgfuzz::WriteMachineFile(std::string(sgfuzz::kClientDir) + "/plugin_runtime.data",
                           sgfuzz::AsString(data, size));
  CLaunchPluginAfterRebootConfig::ReadPluginRuntimeData();
  return 0;
}
