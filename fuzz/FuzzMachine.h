// One simulated machine and reference host for a whole fuzzing run, made as new again before
// every input: no files but the agent's folders, a fresh registry and process table, no faults,
// empty host records, the module's process-wide flags at their load-time values and the clock at
// its start. Virtual time, so that nothing an input triggers waits in real time.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_map>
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

// The machine's folder on the host, made once per process and emptied before every input: the
// agent's folders (and those above them) stay, with the permissions they were made with and the
// machine's start time, everything else goes. An inotify watch on each kept folder names what an
// input made in it, so that emptying removes just that; whatever the watches cannot account for
// (a kept folder removed or renamed, a lost event) empties the whole tree instead and makes the
// kept folders again.
class MachineFolder {
 public:
  MachineFolder() {
    // In memory when the system has a tmpfs.
    std::error_code ec;
    const bool shm = std::filesystem::is_directory("/dev/shm", ec);
    char tmpl[] = "/dev/shm/sg-fuzz-XXXXXX";
    char tmplTmp[] = "/tmp/sg-fuzz-XXXXXX";
    if (mkdtemp(shm ? tmpl : tmplTmp) == nullptr) std::abort();
    m_dir = shm ? tmpl : tmplTmp;
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0) std::abort();
    // Kept: the machine folder, then each agent folder and the folders above it, parents first.
    m_kept.push_back(m_dir);
    for (const char* windowsDir : {kClientDir, kAppDir, kGlobalCfgDir}) {
      std::string host = m_dir + "/";
      std::string path = windowsDir;
      std::replace(path.begin(), path.end(), ':', '/');  // "C:/x" -> "C//x"
      for (size_t at = 0; at <= path.size();) {
        size_t next = path.find('/', at);
        if (next == std::string::npos) next = path.size();
        if (next > at) {
          host += path.substr(at, next - at);
          if (std::find(m_kept.begin(), m_kept.end(), host) == m_kept.end()) m_kept.push_back(host);
          host += "/";
        }
        at = next + 1;
      }
    }
    Rebuild();
  }
  ~MachineFolder() {
    close(m_fd);
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  MachineFolder(const MachineFolder&) = delete;
  MachineFolder& operator=(const MachineFolder&) = delete;

  const std::string& Dir() const { return m_dir; }

  void Empty() {
    bool whole = false;
    std::vector<std::string> made;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = read(m_fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0 && errno != EAGAIN) whole = true;
        break;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        auto dir = m_watched.find(event->wd);
        if ((event->mask & IN_Q_OVERFLOW) != 0 || dir == m_watched.end()) {
          whole = true;
        } else if (event->len == 0) {
          whole = true;  // the kept folder itself went
        } else if ((event->mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
          made.push_back(dir->second + "/" + event->name);
        }
      }
    }
    if (whole) {
      Rebuild();
      return;
    }
    for (const std::string& path : made) {
      if (std::find(m_kept.begin(), m_kept.end(), path) != m_kept.end()) {
        Rebuild();  // a kept folder made anew: it went first
        return;
      }
      struct stat st;
      if (!RemoveTree(path) && lstat(path.c_str(), &st) == 0) {
        Rebuild();
        return;
      }
    }
    Restore();
    if (std::getenv("SG_FUZZ_CHECK_EMPTY") != nullptr) CheckEmpty();
  }

 private:
  // Everything but the kept folders goes; they are made again where missing, with their
  // permissions as made, and watched.
  void Rebuild() {
    RemoveAllBut(m_dir);
    for (const std::string& dir : m_kept) mkdir(dir.c_str(), 0755);
    m_watched.clear();
    for (const std::string& dir : m_kept) {
      const int wd = inotify_add_watch(m_fd, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                                              IN_ONLYDIR | IN_EXCL_UNLINK);
      if (wd < 0) std::abort();
      m_watched[wd] = dir;
    }
    // What making the folders queued is no input's doing.
    alignas(inotify_event) char buffer[4096];
    while (read(m_fd, buffer, sizeof buffer) > 0) {
    }
    Restore();
    CheckEmpty();
  }

  // The kept folders' permissions and times as at the first input: a name that came or went
  // moved a folder's time on the host's clock, and an input may have changed either.
  void Restore() const {
    struct timespec start[2];
    start[0].tv_sec = start[1].tv_sec = kStartWallMs / 1000;
    start[0].tv_nsec = start[1].tv_nsec = (kStartWallMs % 1000) * 1000000;
    for (const std::string& dir : m_kept) {
      const mode_t mode = dir == m_dir ? 0700 : 0755;
      struct stat st;
      if (stat(dir.c_str(), &st) != 0) continue;  // the next emptying makes it again
      if ((st.st_mode & 07777) != mode) chmod(dir.c_str(), mode);
      if (st.st_mtim.tv_sec != start[1].tv_sec || st.st_mtim.tv_nsec != start[1].tv_nsec ||
          st.st_atim.tv_sec != start[0].tv_sec || st.st_atim.tv_nsec != start[0].tv_nsec) {
        utimensat(AT_FDCWD, dir.c_str(), start, 0);
      }
    }
  }

  // Removes a file, or a folder with everything in it; true when it is gone.
  static bool RemoveTree(const std::string& path) {
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    if (errno != EISDIR) return false;
    if (DIR* dir = opendir(path.c_str())) {
      while (const dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
          RemoveTree(path + "/" + entry->d_name);
        }
      }
      closedir(dir);
    }
    return rmdir(path.c_str()) == 0;
  }

  void RemoveAllBut(const std::string& dir) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      const std::string path = entry.path().string();
      if (std::find(m_kept.begin(), m_kept.end(), path) != m_kept.end() && entry.is_directory(ec)) {
        RemoveAllBut(path);
      } else {
        std::filesystem::remove_all(entry.path(), ec);
      }
    }
  }

  // Nothing but the kept folders is left.
  void CheckEmpty() const {
    std::error_code ec;
    size_t seen = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(m_dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (std::find(m_kept.begin(), m_kept.end(), it->path().string()) == m_kept.end()) {
        std::fprintf(stderr, "fuzz: %s is left from the last input\n", it->path().c_str());
        std::abort();
      }
      ++seen;
    }
    if (ec || seen + 1 != m_kept.size()) {
      std::fprintf(stderr, "fuzz: the machine folder lacks a kept folder\n");
      std::abort();
    }
  }

  std::string m_dir;
  int m_fd = -1;
  std::vector<std::string> m_kept;
  std::unordered_map<int, std::string> m_watched;  // watch -> kept folder
};

inline MachineFolder& Folder() {
  // Removed at exit, with the process's other objects.
  static MachineFolder folder;
  return folder;
}

// A file of the simulated machine, with its folders, written "now" on the machine's clock. The
// folders whose names it changed (the one it was made in, and those made for it) take that time
// too: on the host they take the host's.
inline void WriteMachineFile(const std::string& windowsPath, const std::string& content) {
  const std::string host = simwin::HostPath(windowsPath);
  if (host.empty()) std::abort();
  const std::string parent = host.substr(0, host.rfind('/'));
  struct stat st;
  // The last folder whose names change: the file's own, or the lowest that is there already.
  std::string changed = lstat(host.c_str(), &st) == 0 ? std::string() : parent;
  while (!changed.empty() && stat(changed.c_str(), &st) != 0) changed.erase(changed.rfind('/'));
  if (changed != parent) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
  }
  const int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  for (size_t done = 0; done < content.size();) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  const int64_t ms = qvt::CClock::WallMs();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1000000;
  futimens(fd, times);
  close(fd);
  if (changed.empty()) return;
  for (std::string dir = parent;; dir.erase(dir.rfind('/'))) {
    utimensat(AT_FDCWD, dir.c_str(), times, 0);
    if (dir.size() <= changed.size()) break;
  }
}

// With SG_FUZZ_TRACE=<file>, what each input did (the host's log and the Win32 calls, without
// handle values, which a process never hands out twice) is appended to the file, a block per
// input, when the next input starts and at exit. scripts/fuzz.sh --replay-check compares the
// blocks of many inputs run in one process with those of each input run alone.
inline void TraceLastInput() {
  static const char* const path = std::getenv("SG_FUZZ_TRACE");
  if (path == nullptr) return;
  FILE* out = std::fopen(path, "a");
  if (out == nullptr) std::abort();
  std::fprintf(out, "=== input\n");
  for (const hostref::LogLine& line : hostref::LogLines()) {
    std::fprintf(out, "log %lld %d %s:%d %s\n", static_cast<long long>(line.wallMs), line.level, line.file.c_str(),
                 line.line, line.text.c_str());
  }
  for (const simwin::CallRecord& call : simwin::Calls()) {
    std::fprintf(out, "call %s", call.api.c_str());
    for (const auto& [name, value] : call.args) {
      if (name != "handle") std::fprintf(out, " %s=%s", name.c_str(), value.c_str());
    }
    std::fprintf(out, " -> %u\n", call.result);
  }
  std::fclose(out);
}

// An input has run since the process started (or BeforeFirstInput ended).
inline bool& InputRan() {
  static bool ran = false;
  return ran;
}

// Call at the start of every input: the machine as at the first input, on a clock that starts
// again at the same time, with the host brought up afresh and the module's process-wide flags
// at their load-time values. Nothing of an earlier input is left that the next one could see,
// so that an input run alone does what it did in the run that found it.
inline void FreshMachine() {
  static const bool tracing = [] {
    if (std::getenv("SG_FUZZ_TRACE") == nullptr) {
      // Nobody reads the call record: not keeping it saves every emulated call some work.
      simwin::SetCallRecordLimit(0);
      return false;
    }
    std::atexit([] {
      if (InputRan()) TraceLastInput();
    });
    return true;
  }();
  if (tracing && InputRan()) TraceLastInput();
  InputRan() = true;
  MachineFolder& folder = Folder();
  // The driver channel holds handles of the machine that goes now.
  while (CSingleton<CSecGuardFilterUser>::GetInstance() != nullptr) ReleaseDriverSecGuard();
  // A released channel leaves its device handle open for the next channel of the process, as a
  // module restarted in one process needs; the next machine knows nothing of it. The channel
  // closes a handle whose service is gone before it opens anything, so one open of a service
  // this machine does not have closes it while this machine still stands.
  if (IsDriverDeviceOpen()) {
    std::string errText;
    int errCode = 0;
    GetDriverSecGuard()->OpenDriver("sgfuzz-no-such-service", "", errText, errCode);
    ReleaseDriverSecGuard();
    if (IsDriverDeviceOpen()) std::abort();
  }

  qvt::CClock::UseVirtual(kStartWallMs);
  simwin::ResetMachine(folder.Dir());
  folder.Empty();
  static const hostref::HostSetup setup;
  hostref::Init(setup);

  SetSelfGuardState(SELF_GUARD_STATE_INIT);
  SetSelfGuardSwitch(true);
  SetForceUninstallFlag(false);
  SetServiceProtectDisabledFlag(false);
  SetOldSelfGuardRemovedFlag(false);
  SetConfigReceivedFlag(false);
  SetTotalLaunchCountedFlag(false);
  SetSelfGuardMode(0);
}

// Runs `warm` on a fresh machine before the first input (from LLVMFuzzerInitialize), for what the
// module keeps for the whole process and makes when it first needs it, from parts of the machine
// that no input changes: made before every input, the first one run alone included.
inline void BeforeFirstInput(void (*warm)()) {
  FreshMachine();
  warm();
  InputRan() = false;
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
