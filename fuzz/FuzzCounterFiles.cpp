// The launch counter files: the total count, a plug-in's count and the launch switch, which
// hold one scrambled decimal number each. The first byte picks the files the rest goes to
// (bits 0-1: total, plug-in, switch, all three) and whether it is stored scrambled (bit 2);
// then every reader and the writers that start from what they read run.
#include <climits>

#include "fuzz/FuzzMachine.h"
#include "reboot/BookkeepingScramble.h"
#include "reboot/LaunchPluginAfterRebootConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  sgfuzz::FreshMachine();
  typedef CLaunchPluginAfterRebootConfig Config;
  std::string content = sgfuzz::AsString(data + 1, size - 1);
  if ((data[0] & 4) != 0) content = ScrambleBookkeeping(content);
  const std::string client = sgfuzz::kClientDir;
  const int which = data[0] & 3;
  if (which == 0 || which == 3) sgfuzz::WriteMachineFile(client + "/total_plugin_launch_count", content);
  if (which == 1 || which == 3) sgfuzz::WriteMachineFile(Config::PluginCountPath("kyrsecguard"), content);
  if (which == 2 || which == 3) sgfuzz::WriteMachineFile(client + "/plugin_launch_switch", content);

  const int count = Config::ReadPluginCount("kyrsecguard");
  Config::ReadTotalCount();
  Config::IsLaunchAllowed();
  Config::RollOverTotalCount();
  // The launcher counts a launch only below the list's limit, which is an int.
  if (count < INT_MAX) Config::WritePluginCount("kyrsecguard", count + 1);
  Config::AddTotalCount();
  return 0;
}
