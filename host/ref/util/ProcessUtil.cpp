// The process utility and the resource limit set-up: host calls, look-ups by image name and the
// texts a failed start or wait gives, over the platform layer's processes (ProcessPlatform.h).
#include "host/ProcessUtil.h"

#include "host/ToolUtil.h"
#include "host/ref/util/HostCall.h"
#include "host/ref/util/ProcessPlatform.h"
#include "host/ref/util/UtilControl.h"

namespace qvtref {

std::string CommandLine(const std::string& path, const std::vector<std::string>& args) {
  std::string line = "\"" + path + "\"";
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

}  // namespace qvtref

namespace qvt {

using qvtref::HostCall;

namespace {

constexpr uint32_t kErrorTimeout = 1460;  // ERROR_TIMEOUT

bool SameImageName(const std::string& image, const std::string& name) {
  return qvtref::SameFileName(CToolUtil::GetPathName(image), CToolUtil::GetPathName(name));
}

class ProcessUtilImpl : public IProcessUtil {
 public:
  int64_t GetCurrentPid() override { return qvtref::CurrentProcessPid(); }
  // The service's status query failing (access denied, the service not active) gives no pid.
  int64_t GetServicePid() override {
    HostCall call("GetServicePid", {});
    if (call.Faulted()) return 0;
    return qvtref::ServiceProcessPid();
  }

  // The look-ups below take a snapshot of the processes; when it cannot be had they find none.
  bool EnumProcess(std::map<int64_t, SProcessInfo>& processes) override {
    processes.clear();
    HostCall call("EnumProcess", {});
    if (call.Faulted()) return false;
    std::vector<qvtref::ProcessEntry> entries;
    if (!qvtref::ListProcesses(entries)) return call.Fail(ERROR_NOT_ENOUGH_MEMORY);
    for (const qvtref::ProcessEntry& e : entries) {
      SProcessInfo info;
      info.nPid = e.pid;
      info.nParentPid = e.parentPid;
      if (!qvtref::ProcessImagePath(e.pid, info.strImagePath)) info.strImagePath = e.image;
      processes[info.nPid] = info;
    }
    return true;
  }

  bool IsProcessRunning(const std::string& imageName, int /*nFlag*/) override {
    HostCall call("IsProcessRunning", [&] { return qvtref::CallArgs{{"name", imageName}}; });
    if (call.Faulted()) return false;
    std::vector<qvtref::ProcessEntry> entries;
    qvtref::ListProcesses(entries);
    for (const qvtref::ProcessEntry& e : entries) {
      if (SameImageName(e.image, imageName)) return true;
    }
    return false;
  }

  // True when at least one process has that name; limit <= 0 means no limit.
  bool GetPidsByName(std::vector<int64_t>& pids, const std::string& imageName, int limit,
                     int /*nFlag*/) override {
    pids.clear();
    HostCall call("GetPidsByName", [&] { return qvtref::CallArgs{{"name", imageName}}; });
    if (call.Faulted()) return false;
    std::vector<qvtref::ProcessEntry> entries;
    qvtref::ListProcesses(entries);
    for (const qvtref::ProcessEntry& e : entries) {
      if (limit > 0 && pids.size() >= static_cast<size_t>(limit)) break;
      if (SameImageName(e.image, imageName)) pids.push_back(e.pid);
    }
    return !pids.empty();
  }

  bool KillProcess(int64_t pid) override {
    HostCall call("KillProcess", [&] { return qvtref::CallArgs{{"pid", std::to_string(pid)}}; });
    if (call.Faulted()) return false;
    uint32_t error = 0;
    if (!qvtref::EndProcess(pid, error)) return call.Fail(error);
    return call.Ok();
  }

  // Opening the process fails for one that is protected (5) or has just ended (87).
  bool GetProcessPath(std::string& path, int64_t pid, int /*nFlagA*/, int /*nFlagB*/) override {
    path.clear();
    HostCall call("GetProcessPath", [&] { return qvtref::CallArgs{{"pid", std::to_string(pid)}}; });
    if (call.Faulted()) return false;
    if (!qvtref::ProcessImagePath(pid, path)) return call.Fail(ERROR_INVALID_PARAMETER);
    return call.Ok();
  }

  std::string GetProcessCmdLine(int64_t pid) override {
    HostCall call("GetProcessCmdLine", [&] { return qvtref::CallArgs{{"pid", std::to_string(pid)}}; });
    if (call.Faulted()) return std::string();
    return qvtref::ProcessCommandLine(pid);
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
    const qvtref::ProgramWait run = qvtref::RunProgram(path, args, timeoutMs, controlGroup, {nA, nB, nC, nD, nE, nF});
    output = run.output;
    switch (run.outcome) {
      case qvtref::ProgramWait::kNotStarted:
        errText = "start process fail, error code is " + std::to_string(run.error);
        return call.Fail(run.error);
      case qvtref::ProgramWait::kTimedOut:
        errText = "wait process timeout, time out is " + std::to_string(timeoutMs) + " ms";
        return call.Fail(kErrorTimeout);
      case qvtref::ProgramWait::kWaitFailed:
        errText = "wait process fail, error code is " + std::to_string(run.error);
        return call.Fail(run.error);
      case qvtref::ProgramWait::kEnded:
        break;
    }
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
