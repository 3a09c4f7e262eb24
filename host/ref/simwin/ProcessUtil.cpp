// Processes of the simulated machine (simwin's process table) and the resource limit set-up.
#include "host/ProcessUtil.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>

#include "host/Clock.h"
#include "host/TimerEvent.h"
#include "host/ToolUtil.h"
#include "host/ref/simwin/ProcessTable.h"
#include "host/ref/simwin/SimwinHost.h"
#include "host/ref/util/UtilControl.h"
#include "platform/simwin/SimServices.h"

namespace qvtref {

namespace {

constexpr uint32_t kErrorTimeout = 1460;     // ERROR_TIMEOUT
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
    startTimer(id, delayMs);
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

std::string CommandLine(const std::string& path, const std::vector<std::string>& args) {
  std::string line = "\"" + SlashPath(path) + "\"";
  for (const std::string& arg : args) {
    line += ' ';
    if (arg.empty() || arg.find_first_of(" \t") != std::string::npos) {
      line += "\"" + arg + "\"";
    } else {
      line += arg;
    }
  }
  return line;
}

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
    p.cmdline = CommandLine(start.path, start.args);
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

}  // namespace qvtref

namespace qvt {

using qvtref::HostCall;

namespace {

bool SameImageName(const std::string& imagePath, const std::string& name) {
  std::string a = CToolUtil::GetPathName(imagePath);
  std::string b = CToolUtil::GetPathName(name);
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

class ProcessUtilImpl : public IProcessUtil {
 public:
  int64_t GetCurrentPid() override { return simwin::CurrentProcessId(); }
  int64_t GetServicePid() override { return simwin::ServiceProcessId(); }

  bool EnumProcess(std::map<int64_t, SProcessInfo>& processes) override {
    processes.clear();
    for (const simwin::Process& p : simwin::Processes()) {
      SProcessInfo info;
      info.nPid = p.pid;
      info.nParentPid = p.parent;
      info.strImagePath = p.path;
      processes[p.pid] = info;
    }
    return true;
  }

  bool IsProcessRunning(const std::string& imageName, int /*nFlag*/) override {
    for (const simwin::Process& p : simwin::Processes()) {
      if (SameImageName(p.path, imageName)) return true;
    }
    return false;
  }

  // True when at least one process has that name; limit <= 0 means no limit.
  bool GetPidsByName(std::vector<int64_t>& pids, const std::string& imageName, int limit,
                     int /*nFlag*/) override {
    pids.clear();
    for (const simwin::Process& p : simwin::Processes()) {
      if (limit > 0 && pids.size() >= static_cast<size_t>(limit)) break;
      if (SameImageName(p.path, imageName)) pids.push_back(p.pid);
    }
    return !pids.empty();
  }

  bool KillProcess(int64_t pid) override {
    HostCall call("KillProcess", [&] { return qvtref::CallArgs{{"pid", std::to_string(pid)}}; });
    if (call.Faulted()) return false;
    uint32_t error = 0;
    if (!simwin::KillProcess(pid, &error)) return call.Fail(error);
    return call.Ok();
  }

  bool GetProcessPath(std::string& path, int64_t pid, int /*nFlagA*/, int /*nFlagB*/) override {
    std::optional<simwin::Process> p = simwin::FindProcess(pid);
    path = p ? p->path : std::string();
    return p.has_value();
  }

  std::string GetProcessCmdLine(int64_t pid) override {
    std::optional<simwin::Process> p = simwin::FindProcess(pid);
    return p ? p->cmdline : std::string();
  }

  bool StartProcessAndWait(const std::string& path, const std::vector<std::string>& args,
                           uint32_t timeoutMs, std::string& output, std::string& errText, int nA,
                           int nB, int nC, int nD, const std::string& controlGroup, int nE,
                           int nF) override {
    output.clear();
    errText.clear();
    HostCall call("StartProcessAndWait", [&] { return qvtref::CallArgs{{"path", path}}; });
    if (call.Faulted()) {
      errText = "start process fail, error code is " + std::to_string(GetLastError());
      return false;
    }
    simwin::ProgramStart start;
    start.path = path;
    start.args = args;
    start.controlGroup = controlGroup;
    start.timeoutMs = timeoutMs;
    start.hostValues = {nA, nB, nC, nD, nE, nF};
    const qvtref::ProgramLaunch launch = qvtref::LaunchProgram(start);
    if (launch.error != 0) {
      call.Fail(launch.error);
      errText = "start process fail, error code is " + std::to_string(launch.error);
      return false;
    }
    const uint64_t runFor = launch.behaviour.runForMs;
    if (timeoutMs != qvtref::kInfinite && runFor > timeoutMs) {
      // The program goes on running after we stop waiting, and ends at its own time.
      CClock::SleepMs(timeoutMs);
      qvtref::EndProgramLater(launch, runFor - timeoutMs);
      output = launch.behaviour.output;
      errText = "wait process timeout, time out is " + std::to_string(timeoutMs) + " ms";
      return call.Fail(qvtref::kErrorTimeout);
    }
    if (runFor > 0) CClock::SleepMs(runFor);
    qvtref::EndProgram(launch);
    output = launch.behaviour.output;
    return call.Ok();
  }
};

class ResourceLimitUtilImpl : public IResourceLimitUtil {
 public:
  bool GetCgroupPath(std::string& path) override {
    HostCall call("GetCgroupPath", {});
    if (call.Faulted()) return false;
    path = qvtref::UtilSetup().cgroupPath;
    return call.Ok();
  }
};

}  // namespace

IProcessUtil* GetProcessUtil() {
  static ProcessUtilImpl instance;
  return &instance;
}

IResourceLimitUtil* GetResourceLimitUtil() {
  static ResourceLimitUtilImpl instance;
  return &instance;
}

}  // namespace qvt
