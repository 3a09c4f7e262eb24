// One simulated machine and reference host for a whole fuzzing run, made empty again before
// every input: no files, a fresh registry and process table, no faults, empty host records and
// the module's process-wide flags at their load-time values. Virtual time, so that nothing an
// input triggers waits in real time.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "SelfGuardUtil/SelfGuardFlags.h"
#include "host/Clock.h"
#include "host/ref/HostControl.h"
#include "kernel/SecGuardFilterUser.h"
#include "platform/simwin/SimServices.h"
#include "platform/simwin/SimWin.h"
#include "runtime/SelfGuardWorker.h"

namespace sgfuzz {

// 2026-12-01T08:00:00Z, the tests' start time.
constexpr int64_t kStartWallMs = 1796112000000;

// The agent's folders, as hostref::HostSetup names them by default.
const char kRootDir[] = "C:/Program Files/Orvel";
const char kClientDir[] = "C:/Program Files/Orvel/client";
const char kAppDir[] = "C:/Program Files/Orvel/bin";
const char kGlobalCfgDir[] = "C:/ProgramData/Orvel";

inline std::string& MachineDirRef() {
  static std::string dir;
  return dir;
}

inline void RemoveMachineDir() {
  std::error_code ec;
  if (!MachineDirRef().empty()) std::filesystem::remove_all(MachineDirRef(), ec);
}

// A file of the simulated machine, with its folders, written "now" on the machine's clock.
inline void WriteMachineFile(const std::string& windowsPath, const std::string& content) {
  const std::string host = simwin::HostPath(windowsPath);
  if (host.empty()) std::abort();
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(host).parent_path(), ec);
  {
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out.good()) std::abort();
  }
  const int64_t ms = qvt::CClock::WallMs();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1000000;
  utimensat(AT_FDCWD, host.c_str(), times, 0);
}

inline void MakeMachineDir(const std::string& windowsPath) {
  std::error_code ec;
  std::filesystem::create_directories(simwin::HostPath(windowsPath), ec);
}

// Removes what lies in `dir` except the folders in `keep` (whose contents it empties alike).
inline void EmptyFolder(const std::string& dir, const std::vector<std::string>& keep) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string path = entry.path().string();
    if (std::find(keep.begin(), keep.end(), path) != keep.end() && entry.is_directory(ec)) {
      EmptyFolder(path, keep);
    } else {
      std::filesystem::remove_all(entry.path(), ec);
    }
  }
}

// Call at the start of every input. The first call creates the machine's folder (removed at
// exit) and switches to virtual time; each call empties the machine and brings the host up.
inline void FreshMachine() {
  static bool started = false;
  if (!started) {
    started = true;
    // In memory when the system has a tmpfs: every input empties and refills the folder.
    std::error_code ec;
    const bool shm = std::filesystem::is_directory("/dev/shm", ec);
    char tmpl[] = "/dev/shm/sg-fuzz-XXXXXX";
    char tmplTmp[] = "/tmp/sg-fuzz-XXXXXX";
    if (mkdtemp(shm ? tmpl : tmplTmp) == nullptr) std::abort();
    MachineDirRef() = shm ? tmpl : tmplTmp;
    std::atexit(RemoveMachineDir);
    qvt::CClock::UseVirtual(kStartWallMs);
  }
  // The driver channel holds handles of the machine that goes now.
  while (CSingleton<CSecGuardFilterUser>::GetInstance() != nullptr) ReleaseDriverSecGuard();

  simwin::ResetMachine(MachineDirRef());
  hostref::Init(hostref::HostSetup());
  // The agent's folders stay from one input to the next (making them anew costs more than the
  // input itself); everything else on the drives goes.
  static const std::vector<std::string> keep = [] {
    std::vector<std::string> dirs;
    for (const char* dir : {kClientDir, kAppDir, kGlobalCfgDir}) {
      MakeMachineDir(dir);
      for (std::filesystem::path p = simwin::HostPath(dir); p.string().size() > MachineDirRef().size();
           p = p.parent_path()) {
        dirs.push_back(p.string());
      }
    }
    return dirs;
  }();
  EmptyFolder(MachineDirRef(), keep);
  // An input may have removed one of them (an uninstallation, say).
  for (const char* dir : {kClientDir, kAppDir, kGlobalCfgDir}) {
    std::error_code ec;
    if (!std::filesystem::is_directory(simwin::HostPath(dir), ec)) MakeMachineDir(dir);
  }

  SetSelfGuardState(SELF_GUARD_STATE_INIT);
  SetSelfGuardSwitch(true);
  SetForceUninstallFlag(false);
  SetServiceProtectDisabledFlag(false);
  SetOldSelfGuardRemovedFlag(false);
  SetConfigReceivedFlag(false);
  SetSelfGuardMode(0);
}

// The worker singleton for the length of one input, as the module has it while it runs: the
// handlers queue their tasks on it and switch protection through it.
class WorkerScope {
 public:
  WorkerScope() : m_pWorker(CSingleton<CSelfGuardWorker>::NewInstance()) {}
  ~WorkerScope() { CSingleton<CSelfGuardWorker>::RemoveInstance(); }
  WorkerScope(const WorkerScope&) = delete;
  WorkerScope& operator=(const WorkerScope&) = delete;
  CSelfGuardWorker* Get() const { return m_pWorker; }

 private:
  CSelfGuardWorker* m_pWorker;
};

// The driver installed and running, and the driver channel open on its device, as after an
// installation.
inline void LoadDriver() {
  simwin::ServiceInfo service;
  service.name = "KyrSecGuard";
  service.displayName = "KyrSecGuard";
  service.imagePath = "\\??\\C:\\Program Files\\Orvel\\KyrSecGuard\\KyrSecGuard64_10.sys";
  service.group = "FSFilter Activity Monitor";
  service.state = 4;  // SERVICE_RUNNING
  simwin::AddService(service);
  std::string errText;
  int errCode = 0;
  if (!GetDriverSecGuard()->OpenDriver(service.name, service.imagePath, errText, errCode)) std::abort();
}

inline std::string AsString(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace sgfuzz
