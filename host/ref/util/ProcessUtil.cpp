// Processes of the simulated machine (simwin's process table) and the resource limit set-up.
#include "host/ProcessUtil.h"

#include <sys/stat.h>

#include "host/ToolUtil.h"
#include "host/ref/util/HostCall.h"
#include "host/ref/util/ProcessTable.h"
#include "host/ref/util/UtilControl.h"

namespace qvtref {

uint32_t CheckProgram(const std::string& path) {
  std::string host = simwin::HostPath(path);
  struct stat st {};
  if (host.empty() || ::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return ERROR_FILE_NOT_FOUND;
  }
  return 0;
}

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

int64_t AddProgramProcess(const std::string& path, const std::vector<std::string>& args) {
  simwin::Process p;
  p.path = SlashPath(path);
  p.cmdline = CommandLine(path, args);
  p.parent = simwin::CurrentProcessId();
  return simwin::AddProcess(p);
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

// What a started program does before it ends. Every program ends at once without output for
// now; program behaviours plug in here.
struct ProgramRun {
  std::string output;
};

ProgramRun RunProgram(const std::string& /*path*/, const std::vector<std::string>& /*args*/) {
  return ProgramRun();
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
    HostCall call("KillProcess", {{"pid", std::to_string(pid)}});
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
                           uint32_t /*timeoutMs*/, std::string& output, std::string& errText,
                           int, int, int, int, const std::string& /*controlGroup*/, int,
                           int) override {
    output.clear();
    errText.clear();
    HostCall call("StartProcessAndWait", {{"path", path}});
    uint32_t error = 0;
    if (call.Faulted()) {
      error = GetLastError();
    } else if ((error = qvtref::CheckProgram(path)) != 0) {
      call.Fail(error);
    }
    if (call.Faulted() || error != 0) {
      errText = "start process fail, error code is " + std::to_string(error);
      return false;
    }
    int64_t pid = qvtref::AddProgramProcess(path, args);
    ProgramRun run = RunProgram(path, args);
    uint32_t ignored = 0;
    simwin::KillProcess(pid, &ignored);  // it has ended
    output = run.output;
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
