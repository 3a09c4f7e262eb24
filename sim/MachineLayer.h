// What the machine under the runner can do. The runner's steps, expectations and transcript
// are the same on both builds; the machine is simwin's on Linux (sim/simwin/) and the real one on
// Windows (sim/win32/), which leaves out what only a simulated machine can do.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/Scenario.h"

namespace sgsim {

// Empty when this machine can run every step and set-up of the scenario; else what it cannot,
// named as a scenario error names it ("step 7: reboot: ..."), for exit status 2.
std::string MachineRefusal(const Scenario& scenario);

// --- what the file steps and the first boot's files ask (sim/BootRunner.cpp) ---------------

// Creates the folder at a Windows path and those above it.
void MakeMachineFolders(const std::string& path);

enum class FileRemoval { kRemoved, kAbsent, kFailed };
// Deletes the file at a Windows path; kFailed with `error` saying why.
FileRemoval RemoveMachineFile(const std::string& path, std::string* error);

// The images of the shipped drivers, for Windows 10 and for the others; false with `error`
// saying why when this machine has none.
bool ShippedDriverImages(std::string* forWindows10, std::string* forOthers, std::string* error);

// --- what the expectations read (sim/BootExpectations.cpp judges it) ------------------------

// The whole file at a Windows path of the machine; false when no file is there.
bool ReadMachineFile(const std::string& path, std::string* bytes);

// Whether the registry key ("HKLM\\SOFTWARE\\...") exists.
bool MachineKeyExists(const std::string& key);
// A registry value: its type (REG_DWORD, REG_SZ, ...) and its bytes as stored; false when the
// key or the value is missing.
bool ReadMachineValue(const std::string& key, const std::string& name, uint32_t* type, std::vector<uint8_t>* data);

// The service's current state, SERVICE_STOPPED (1) to SERVICE_PAUSED (7); 0 when there is no
// such service.
uint32_t MachineServiceState(const std::string& name);

// The KyrSecGuard driver as a "driver" expectation sees it: what it was sent and what it holds.
// All false, zero and empty while it is not loaded.
struct MachineDriver {
  bool loaded = false;
  bool protect = false;
  bool serviceProtect = false;
  int32_t workMode = 0;
  int64_t servicePid = 0;  // the host program is pid 1000 (kHostPid) on either machine
  std::vector<std::string> registryPaths;  // UTF-8, in the order received
  std::vector<std::string> safePaths;
  std::vector<std::string> otherPaths;
  uint64_t queued = 0;  // event records waiting
};
MachineDriver ReadMachineDriver();

// The emulated calls of `api` that this boot's call record holds (machine.callRecord), oldest
// first, each with its named arguments as text. Empty on a machine that records none.
std::vector<std::vector<std::pair<std::string, std::string>>> MachineCalls(const std::string& api);

}  // namespace sgsim
