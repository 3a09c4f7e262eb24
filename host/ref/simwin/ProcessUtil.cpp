// Processes of the simulated machine (simwin's process table), and the programs started on it,
// under the process utility (util/ProcessUtil.cpp).
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>

#include "host/Clock.h"
#include "host/TimerEvent.h"
#include "host/ref/simwin/ProcessTable.h"
#include "host/ref/simwin/SimwinHost.h"
#include "host/ref/util/ProcessPlatform.h"
#include "host/ref/util/UtilControl.h"
#include "platform/simwin/SimServices.h"

namespace qvtref {

namespace {

constexpr uint32_t kInfinite = 0xFFFFFFFF;   // INFINITE: no time-out
constexpr char kDriverService[] = "KyrSecGuard";

uint32_t FileError(const std::string& path) {
  std::string host = simwin::HostPath(path);
  struct stat st {};
  if (host.empty() || ::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return ERROR_FILE_NOT_FOUND;
  }
  return 0;
}

// The error a start fails with by the program's behaviour; 0 when it does not.
uint32_t BehaviourError(const simwin::ProgramBehaviour& behaviour) {
  if (behaviour.action != "fail") return 0;
  return behaviour.startError != 0 ? behaviour.startError : kErrorGenFailure;
}

// The runs the host timer ends. Never destroyed: a timer may fire while statics go.
class ProgramEnds : public qvt::CTimerEvent {
 public:
  void Add(const ProgramLaunch& launch, uint64_t delayMs) {
    uint64_t id = 0;
    {
      std::lock_guard<std::mutex> lk(m_lock);
      id = m_nextId++;
      m_launches[id] = launch;
    }
    StartHostTimer(this, id, delayMs);
  }

  void OnTimer(uint64_t id) override {
    killTimer(id);  // one shot
    ProgramLaunch launch;
    {
      std::lock_guard<std::mutex> lk(m_lock);
      auto it = m_launches.find(id);
      if (it == m_launches.end()) return;
      launch = it->second;
      m_launches.erase(it);
    }
    EndProgram(launch);
  }

 private:
  std::mutex m_lock;  // never held while the machine is worked on
  std::map<uint64_t, ProgramLaunch> m_launches;
  uint64_t m_nextId = 1;
};

ProgramEnds& Ends() {
  static ProgramEnds* ends = new ProgramEnds;
  return *ends;
}

}  // namespace

ProgramLaunch LaunchProgram(simwin::ProgramStart start) {
  ProgramLaunch launch;
  launch.behaviour = simwin::ProgramFor(start.path, start.args);
  launch.generation = simwin::ProgramsGeneration();
  launch.image = SlashPath(start.path);
  // The test's word on the program comes before the file system's.
  launch.error = BehaviourError(launch.behaviour);
  if (launch.error == 0) launch.error = FileError(start.path);
  if (launch.error == 0) {
    simwin::Process p;
    p.path = launch.image;
    p.cmdline = CommandLine(launch.image, start.args);
    p.parent = simwin::CurrentProcessId();
    launch.pid = simwin::AddProcess(p);
  }
  start.pid = launch.pid;
  start.startError = launch.error;
  start.exitCode = launch.behaviour.exitCode;
  simwin::RecordProgramStart(start);
  return launch;
}

bool EndProgram(const ProgramLaunch& launch) {
  if (launch.pid == 0 || launch.generation != simwin::ProgramsGeneration()) return false;
  std::optional<simwin::Process> p = simwin::FindProcess(launch.pid);
  if (!p || p->path != launch.image) return false;  // killed before its end
  if (launch.behaviour.action == "stopdriver") simwin::RemoveService(kDriverService);
  uint32_t ignored = 0;
  simwin::KillProcess(launch.pid, &ignored);
  return true;
}

void EndProgramLater(const ProgramLaunch& launch, uint64_t delayMs) {
  if (delayMs == 0) {
    EndProgram(launch);
  } else {
    Ends().Add(launch, delayMs);
  }
}

int64_t StartProgram(const std::string& path, const std::string& workDir,
                     const std::vector<std::string>& args, const std::string& controlGroup,
                     uint32_t& error) {
  simwin::ProgramStart start;
  start.path = path;
  start.args = args;
  start.workDir = workDir;
  start.controlGroup = controlGroup;
  ProgramLaunch launch = LaunchProgram(start);
  error = launch.error;
  if (launch.error == 0) EndProgramLater(launch, launch.behaviour.runForMs);
  return launch.pid;
}

// ---------------------------------------------------------------------------------------------
// What the process utility asks
// ---------------------------------------------------------------------------------------------

int64_t CurrentProcessPid() { return simwin::CurrentProcessId(); }
int64_t ServiceProcessPid() { return simwin::ServiceProcessId(); }

bool ListProcesses(std::vector<ProcessEntry>& entries) {
  entries.clear();
  for (const simwin::Process& p : simwin::Processes()) {
    ProcessEntry e;
    e.pid = p.pid;
    e.parentPid = p.parent;
    e.image = p.path;
    entries.push_back(e);
  }
  return true;
}

bool SameFileName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool ProcessImagePath(int64_t pid, std::string& path) {
  std::optional<simwin::Process> p = simwin::FindProcess(pid);
  if (!p) return false;
  path = p->path;
  return true;
}

std::string ProcessCommandLine(int64_t pid) {
  std::optional<simwin::Process> p = simwin::FindProcess(pid);
  return p ? p->cmdline : std::string();
}

bool EndProcess(int64_t pid, uint32_t& error) { return simwin::KillProcess(pid, &error); }

ProgramWait RunProgram(const std::string& path, const std::vector<std::string>& args, uint32_t timeoutMs,
                       const std::string& controlGroup, const std::vector<int>& hostValues) {
  simwin::ProgramStart start;
  start.path = path;
  start.args = args;
  start.controlGroup = controlGroup;
  start.timeoutMs = timeoutMs;
  start.hostValues = hostValues;
  const ProgramLaunch launch = LaunchProgram(start);
  ProgramWait wait;
  if (launch.error != 0) {
    wait.outcome = ProgramWait::kNotStarted;
    wait.error = launch.error;
    return wait;
  }
  const uint64_t runFor = launch.behaviour.runForMs;
  if (timeoutMs != kInfinite && runFor > timeoutMs) {
    // The program goes on running after we stop waiting, and ends at its own time.
    qvt::CClock::SleepMs(timeoutMs);
    EndProgramLater(launch, runFor - timeoutMs);
    wait.outcome = ProgramWait::kTimedOut;
    wait.output = launch.behaviour.output;
    return wait;
  }
  if (runFor > 0) qvt::CClock::SleepMs(runFor);
  EndProgram(launch);
  wait.output = launch.behaviour.output;
  return wait;
}

}  // namespace qvtref
