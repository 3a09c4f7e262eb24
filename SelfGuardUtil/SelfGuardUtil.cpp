#include "SelfGuardUtil/SelfGuardUtil.h"

#include <map>

#include "SelfGuardUtil/OsVersion.h"
#include "SelfGuardUtil/SelfGuardFlags.h"
#include "host/Config.h"
#include "host/DirUtil.h"
#include "host/FileUtil.h"
#include "host/OrvelPathInfo.h"
#include "host/ProcessUtil.h"
#include "host/StringUtil.h"
#include "host/ToolUtil.h"
#include "kernel/DriverSecGuard.h"
#include "module/ModuleLog.h"
#include "platform/Turn.h"

const char kSelfGuardServiceName[] = "KyrSecGuard";
const char kSelfGuardVersion[] = "00_10";

namespace {

const char* const kSgLogFile = "SelfGuardUtil\\SelfGuardUtil.cpp";

const uint64_t kOwnerFileLimit = 4096;
const uint64_t kSpFileLimit = 104857600;

const char* const kBlackProcesses[] = {"awhost32.exe", "awhprobe.exe", "winaw32.exe",
                                       "pcaquickconnect.exe"};
// No conflicting driver is known at present.
const char* const* const kConflictDrivers = nullptr;
const size_t kConflictDriverCount = 0;

std::string RootPath() {
  qvt::COrvelPathInfo* pPaths = CSingleton<qvt::COrvelPathInfo>::GetInstance();
  return pPaths != nullptr ? pPaths->GetOrvelRootPath() : std::string();
}

SG_TURN std::string ClientPath() {
  qvt::COrvelPathInfo* pPaths = CSingleton<qvt::COrvelPathInfo>::GetInstance();
  return pPaths != nullptr ? pPaths->GetOrvelClientPath() : std::string();
}

}  // namespace

std::string GetSelfGuardDir() { return RootPath() + "/KyrSecGuard"; }

std::string GetDriverOwnerFilePath() {
  std::string dir = GetSelfGuardDir();
  if (!qvt::CDirUtil::IsDir(dir)) {
    return std::string();
  }
  return dir + "/driver_owner.txt";
}

std::string GetDriverOwner() {
  std::string dir = GetSelfGuardDir();
  if (!qvt::CDirUtil::IsDir(dir)) {
    return std::string();
  }
  std::string owner;
  // A file that is not a path (it holds NUL bytes) counts as unreadable.
  if (!qvt::CFileUtil::ReadFullFile(dir + "/driver_owner.txt", owner, kOwnerFileLimit) ||
      owner.find('\0') != std::string::npos) {
    return dir + "/KyrSecGuard.exe";
  }
  return owner;
}

bool WriteDriverOwner() {
  std::string app = qvt::CToolUtil::GetApplicationFilePath();
  if (GetDriverOwner() == app) {
    return true;
  }
  return qvt::CFileUtil::WriteNewFile(GetDriverOwnerFilePath(), app, false);
}

bool RemoveDriverOwnerFile() {
  std::string path = GetDriverOwnerFilePath();
  if (!path.empty() && qvt::CFileUtil::IsFile(path)) {
    return qvt::CFileUtil::RemoveFile(path);
  }
  return true;
}

std::string GetDriverFilePath() {
  std::string path = GetSelfGuardDir() +
                     (IsOsVersionOrGreater(10, 0, 0) ? "/KyrSecGuard64_10.sys" : "/KyrSecGuard64.sys");
  qvt::CStringUtil::stringReplace(path, "/", "\\");
  return path;
}

void RefreshSelfGuardVersion() {
  IDriverSecGuard* pDriver = GetDriverSecGuard();
  if (pDriver == nullptr || !pDriver->IsDriverRunning(kSelfGuardServiceName)) {
    return;
  }
  if (CConfig* pConfig = CSingleton<CConfig>::GetInstance()) {
    pConfig->SetSelfGuardVersion(kSelfGuardVersion);
  }
}

SG_TURN bool IsSpFlagFileSet() {
  std::string content;
  if (!qvt::CFileUtil::ReadFullFile(ClientPath() + "/sp", content, kSpFileLimit)) {
    return false;
  }
  return content == "1";
}

bool IsServiceProtectDisabled() {
  if (IsSpFlagFileSet()) {
    SG_LOG(4, "sp flag is set");
    return true;
  }
  return GetServiceProtectDisabledFlag();
}

bool DisableServiceProtect() {
  // Recorded before trying, in one exchange: a failed attempt is not repeated in this process,
  // and two callers at once cannot both go on.
  if (SetServiceProtectDisabledFlag(true)) {
    return true;
  }
  if (GetSelfGuardState() != SELF_GUARD_STATE_NORMAL) {
    SG_LOG(4, "self guard is not running, do not to disable sp");
    return true;
  }
  IDriverSecGuard* pDriver = GetDriverSecGuard();
  if (pDriver == nullptr || !pDriver->SetServiceProtect(false)) {
    SG_LOG(3, "disable sp fail");
    return false;
  }
  SG_LOG(4, "disable sp success");
  return true;
}

std::string FindBlackProcess() {
  qvt::IProcessUtil* pProcess = qvt::GetProcessUtil();
  if (pProcess == nullptr) {
    return std::string();
  }
  std::map<int64_t, qvt::SProcessInfo> processes;
  pProcess->EnumProcess(processes);
  for (const auto& entry : processes) {
    std::string name = qvt::CToolUtil::GetPathName(entry.second.strImagePath);
    if (name.empty() || !qvt::CStringUtil::stringToLower(name)) {
      continue;
    }
    for (const char* black : kBlackProcesses) {
      if (name == black) {
        SG_LOG(3, "find black process %s", name.c_str());
        return name;
      }
    }
  }
  return std::string();
}

std::string FindConflictDriver() {
  IDriverSecGuard* pDriver = GetDriverSecGuard();
  for (size_t i = 0; i < kConflictDriverCount && pDriver != nullptr; ++i) {
    if (pDriver->IsDriverRunning(kConflictDrivers[i])) {
      return kConflictDrivers[i];
    }
  }
  return std::string();
}
