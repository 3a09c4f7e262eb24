#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/HostApi.h"

namespace qvt {

struct SProcessInfo {
  int64_t nPid = 0;
  int64_t nParentPid = 0;
  std::string strImagePath;  // "/"-separated
};

// Image names are compared without regard to case.
class IProcessUtil {
 public:
  virtual ~IProcessUtil() {}
  virtual int64_t GetCurrentPid() = 0;
  // The agent's service process; 0 or less when none.
  virtual int64_t GetServicePid() = 0;
  virtual bool EnumProcess(std::map<int64_t, SProcessInfo>& processes) = 0;
  virtual bool IsProcessRunning(const std::string& imageName, int nFlag) = 0;
  // Ids of the processes with that image name, at most `limit`.
  virtual bool GetPidsByName(std::vector<int64_t>& pids, const std::string& imageName, int limit,
                             int nFlag) = 0;
  virtual bool KillProcess(int64_t pid) = 0;
  // Full image path, "/"-separated; false (path empty) when the process does not exist.
  virtual bool GetProcessPath(std::string& path, int64_t pid, int nFlagA, int nFlagB) = 0;
  // Command line; empty when the process does not exist.
  virtual std::string GetProcessCmdLine(int64_t pid) = 0;
  // Starts a program and waits up to `timeoutMs` for it; `output` receives what it printed,
  // `errText` why it could not start. True when it started and ended within the time-out.
  virtual bool StartProcessAndWait(const std::string& path, const std::vector<std::string>& args,
                                   uint32_t timeoutMs, std::string& output, std::string& errText,
                                   int nA, int nB, int nC, int nD, const std::string& controlGroup,
                                   int nE, int nF) = 0;
};

QVTUTIL_API IProcessUtil* GetProcessUtil();

class IResourceLimitUtil {
 public:
  virtual ~IResourceLimitUtil() {}
  // The control-group path for child processes.
  virtual bool GetCgroupPath(std::string& path) = 0;
};

QVTUTIL_API IResourceLimitUtil* GetResourceLimitUtil();

}  // namespace qvt
