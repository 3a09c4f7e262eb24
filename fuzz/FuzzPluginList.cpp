// The plug-in launch list "/plugin_launch_config": read, then used as the launcher uses it
// after a clean reboot, with the HIPS plug-in's program and the self guard's installed. The
// first byte's bit 0 says whether the rest is stored scrambled, as the module writes it (so the
// reader sees the rest as text), or as it is (so it sees what a damaged or foreign file holds).
#include "SelfGuardUtil/SelfGuardUtil.h"
#include "fuzz/FuzzMachine.h"
#include "host/ToolUtil.h"
#include "reboot/BookkeepingScramble.h"
#include "reboot/LaunchPluginAfterReboot.h"
#include "reboot/LaunchPluginAfterRebootConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  sgfuzz::FreshMachine();
  const std::string client = sgfuzz::kClientDir;
  std::string content = sgfuzz::AsString(data + 1, size - 1);
  if ((data[0] & 1) != 0) content = ScrambleBookkeeping(content);
  sgfuzz::WriteMachineFile(client + "/plugin_launch_config", content);
  CLaunchPluginAfterRebootConfig::ReadPluginList();

  simwin::SetUptime(60000);
  sgfuzz::WriteMachineFile(client + "/shutdown", "1");
  sgfuzz::WriteMachineFile(GetSelfGuardDir() + "/driver_owner.txt", qvt::CToolUtil::GetApplicationFilePath());
  sgfuzz::WriteMachineFile(GetSelfGuardDir() + "/KyrSecGuard.exe", "MZ");
  sgfuzz::WriteMachineFile(std::string(sgfuzz::kRootDir) + "/hips/hips.exe", "MZ");
  CLaunchPluginAfterReboot launcher;
  bool rebooted = false;
  launcher.DecideLaunch(rebooted);
  return 0;
}
