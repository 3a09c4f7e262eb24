// The plug-in launch list "/plugin_launch_config". The first byte's bit 0 says whether the rest
// is stored scrambled, as the module writes it (so the reader sees the rest as text), or as it
// is (so it sees what a damaged or foreign file holds).
#include "fuzz/FuzzMachine.h"
#include "reboot/BookkeepingScramble.h"
#include "reboot/LaunchPluginAfterRebootConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  sgfuzz::FreshMachine();
  std::string content = sgfuzz::AsString(data + 1, size - 1);
  if ((data[0] & 1) != 0) content = ScrambleBookkeeping(content);
  sgfuzz::WriteMachineFile(std::string(sgfuzz::kClientDir) + "/plugin_launch_config", content);
  for (const PluginLaunchEntry& entry : CLaunchPluginAfterRebootConfig::ReadPluginList()) {
    // What the launcher does with each entry: its counter file.
    CLaunchPluginAfterRebootConfig::ReadPluginCount(entry.strPluginName);
  }
  return 0;
}
