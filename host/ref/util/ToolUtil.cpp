// Application paths, disk state, last error, waits and process start, over the platform layer.
#include "host/ToolUtil.h"

#include "host/Clock.h"
#include "host/FileUtil.h"
#include "host/ref/util/HostCall.h"
#include "host/ref/util/HostPlatform.h"
#include "host/ref/util/UtilControl.h"

namespace qvt {

using qvtref::HostCall;

namespace {

// The platform layer reports only the free space; the disk's size is reported as at least this.
constexpr uint64_t kReportedDiskBytes = 512ull * 1024 * 1024 * 1024;

std::string TrimSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

// The running program's own path where the platform knows it (Windows), else the set-up's.
std::string CToolUtil::GetApplicationDirPath() {
  const std::string program = qvtref::ProgramFilePath();
  if (!program.empty()) return GetFileDirPath(program);
  return TrimSlashes(qvtref::SlashPath(qvtref::UtilSetup().appDir));
}

std::string CToolUtil::GetApplicationFilePath() {
  const std::string program = qvtref::ProgramFilePath();
  if (!program.empty()) return program;
  return GetApplicationDirPath() + "/" + qvtref::UtilSetup().hostProgram;
}

std::string CToolUtil::GetFileDirPath(const std::string& path) {
  size_t pos = path.find_last_of("/\\");
  return pos == std::string::npos ? std::string() : path.substr(0, pos);
}

std::string CToolUtil::GetPathName(const std::string& path) {
  size_t pos = path.find_last_of("/\\");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

bool CToolUtil::GetSelfDiskFreeSpace(uint64_t& freeBytes, uint64_t* totalBytes) {
  HostCall call("GetSelfDiskFreeSpace", {});
  if (call.Faulted()) return false;
  uint64_t free = 0;
  uint32_t error = 0;
  // A disk that cannot be asked is a failure to report, not a disk without free space.
  if (!qvtref::DiskFreeBytes(free, error)) return call.Fail(error);
  freeBytes = free;
  if (totalBytes != nullptr) *totalBytes = freeBytes > kReportedDiskBytes ? freeBytes : kReportedDiskBytes;
  return call.Ok();
}

bool CToolUtil::IsDiskFull(bool& bFull) {
  HostCall call("IsDiskFull", {});
  if (call.Faulted()) return false;
  bool full = false;
  uint32_t error = 0;
  if (!qvtref::DiskFull(full, error)) return call.Fail(error);
  bFull = full;
  return call.Ok();
}

unsigned CToolUtil::GetLastErrorCode() { return GetLastError(); }

void CToolUtil::sleep(unsigned seconds) { CClock::SleepMs(static_cast<uint64_t>(seconds) * 1000); }

void CToolUtil::msleep(unsigned milliseconds) { CClock::SleepMs(milliseconds); }

bool CToolUtil::StartProcess(const std::string& path, const std::string& workDir,
                             const std::vector<std::string>& args, int64_t& outPid,
                             const std::string& controlGroup) {
  HostCall call("StartProcess", [&] {
    return qvtref::CallArgs{{"path", path}, {"workDir", workDir}, {"cgroup", controlGroup}};
  });
  if (call.Faulted()) return false;
  uint32_t error = 0;
  const int64_t pid = qvtref::StartProgram(path, workDir, args, controlGroup, error);
  if (error != 0) return call.Fail(error);
  outPid = pid;
  return call.Ok();
}

}  // namespace qvt
