// The driver's owner file in the self-guard folder, through everything that reads it:
//  - read, rewritten when it names another program, and removed, as installation and removal do;
//  - the launcher's check after a clean reboot that the driver to relaunch is this program's;
//  - the start-up removal of an earlier installation (RemoveOldSelfGuard), with an earlier
//    program's process to stop, and the plain removal (UninstallSelfGuard), each with the driver
//    running: the uninstall program is chosen from the owner, copied when it is the host's, and
//    run. A program of the simulated machine is no process: it ends at once, and one started
//    with "--stopdriver" takes the driver service with it, so the waits after it are on the
//    virtual clock only.
// The input is the file's content.
#include "SelfGuardUtil/SelfGuardFlags.h"
#include "SelfGuardUtil/SelfGuardUtil.h"
#include "fuzz/FuzzMachine.h"
#include "host/ToolUtil.h"
#include "reboot/BookkeepingScramble.h"
#include "reboot/LaunchPluginAfterReboot.h"

namespace {

const char kOldProgram[] = "C:/Program Files/Orvel/KyrSecGuard/KyrSecGuard.exe";

// The driver as an earlier installation left it: its folder with the driver file, the old
// program and the owner file, its service running.
void EarlierInstallation(const std::string& owner) {
  const std::string dir = GetSelfGuardDir();
  sgfuzz::WriteMachineFile(dir + "/KyrSecGuard64_10.sys", "driver");
  sgfuzz::WriteMachineFile(kOldProgram, "MZ");
  sgfuzz::WriteMachineFile(dir + "/driver_owner.txt", owner);
  simwin::ServiceInfo service;
  service.name = "KyrSecGuard";
  service.imagePath = "\\??\\C:\\Program Files\\Orvel\\KyrSecGuard\\KyrSecGuard64_10.sys";
  service.group = "FSFilter Activity Monitor";
  service.state = 4;  // SERVICE_RUNNING
  simwin::AddService(service);
  SetSelfGuardState(SELF_GUARD_STATE_INIT);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sgfuzz::FreshMachine();
  const std::string owner = sgfuzz::AsString(data, size);
  const std::string ownerFile = GetSelfGuardDir() + "/driver_owner.txt";
  sgfuzz::WriteMachineFile(ownerFile, owner);
  GetDriverOwner();
  WriteDriverOwner();
  RemoveDriverOwnerFile();

  // Programs an owner entry may name: the host program, and programs outside the agent's
  // folders whose names the removal looks for.
  sgfuzz::WriteMachineFile(qvt::CToolUtil::GetApplicationFilePath(), "MZ");
  sgfuzz::WriteMachineFile("C:/Tools/KyrSecGuard.exe", "MZ");
  sgfuzz::WriteMachineFile("C:/Tools/Brevant.exe", "MZ");

  // Relaunch after a clean reboot, the self guard listed.
  simwin::SetUptime(60000);
  const std::string client = sgfuzz::kClientDir;
  sgfuzz::WriteMachineFile(client + "/shutdown", "1");
  sgfuzz::WriteMachineFile(client + "/plugin_launch_config",
                           ScrambleBookkeeping("{\"plugins\":[{\"pluginName\":\"kyrsecguard\",\"path\":"
                                               "\"KyrSecGuard/KyrSecGuard.exe\",\"count\":3}]}"));
  sgfuzz::WriteMachineFile(kOldProgram, "MZ");
  sgfuzz::WriteMachineFile(ownerFile, owner);
  {
    CLaunchPluginAfterReboot launcher;
    bool rebooted = false;
    launcher.DecideLaunch(rebooted);
  }

  sgfuzz::WorkerScope worker;
  std::string errText;
  // The earlier program still runs, and is stopped first.
  EarlierInstallation(owner);
  simwin::Process old;
  old.path = kOldProgram;
  old.cmdline = "\"C:\\Program Files\\Orvel\\KyrSecGuard\\KyrSecGuard.exe\"";
  simwin::AddProcess(old);
  worker.Get()->RemoveOldSelfGuard(errText);

  // A copy of the uninstall program left by an earlier removal serves again.
  EarlierInstallation(owner);
  sgfuzz::WriteMachineFile("C:/Program Files/Orvel/bin/UninstallDriver.exe", "MZ");
  errText.clear();
  worker.Get()->UninstallSelfGuard(errText, false);
  return 0;
}
