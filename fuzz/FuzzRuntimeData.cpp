// The plug-ins' run-time data "/plugin_runtime.data": read, then used as the launcher uses it
// after an unexpected reboot, to tell whether each listed plug-in (the self guard and the HIPS
// plug-in, both installed) ran long enough at its current version to be launched again.
#include "SelfGuardUtil/SelfGuardUtil.h"
#include "fuzz/FuzzMachine.h"
#include "host/ToolUtil.h"
#include "reboot/BookkeepingScramble.h"
#include "reboot/LaunchPluginAfterReboot.h"
#include "reboot/LaunchPluginAfterRebootConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sgfuzz::FreshMachine();
  const std::string client = sgfuzz::kClientDir;
  const std::string root = sgfuzz::kRootDir;
  sgfuzz::WriteMachineFile(client + "/plugin_runtime.data", sgfuzz::AsString(data, size));
  CLaunchPluginAfterRebootConfig::ReadPluginRuntimeData();

  // Booted a minute ago, with no clean-shutdown marker and no crash on record.
  simwin::SetUptime(60000);
  sgfuzz::WriteMachineFile(client + "/plugin_launch_config",
                           ScrambleBookkeeping("{\"plugins\":[{\"pluginName\":\"kyrsecguard\",\"path\":"
                                               "\"KyrSecGuard/KyrSecGuard.exe\",\"count\":3},"
                                               "{\"pluginName\":\"kyrhips\",\"path\":\"hips/hips.exe\","
                                               "\"count\":3}]}"));
  sgfuzz::WriteMachineFile(GetSelfGuardDir() + "/driver_owner.txt", qvt::CToolUtil::GetApplicationFilePath());
  sgfuzz::WriteMachineFile(GetSelfGuardDir() + "/KyrSecGuard.exe", "MZ");
  sgfuzz::WriteMachineFile(root + "/hips/hips.exe", "MZ");
  sgfuzz::WriteMachineFile(root + "/hips/cur_version", "2.1");

  CLaunchPluginAfterReboot launcher;
  bool rebooted = false;
  launcher.DecideLaunch(rebooted);
  return 0;
}
