// Installing, updating and loading the protection driver, and switching its protection on.
#include <string>

#include "SelfGuardUtil/CheckDriverError.h"
#include "SelfGuardUtil/OsVersion.h"
#include "SelfGuardUtil/SelfGuardFlags.h"
#include "SelfGuardUtil/SelfGuardUtil.h"
#include "host/AlgorithmUtil.h"
#include "host/Config.h"
#include "host/DirUtil.h"
#include "host/FileUtil.h"
#include "host/Mt.h"
#include "host/OrvelPathInfo.h"
#include "host/StringUtil.h"
#include "host/ToolUtil.h"
#include "install/InstallSteps.h"
#include "kernel/DriverSecGuard.h"
#include "module/ModuleLog.h"
#include "runtime/SelfGuardWorker.h"

namespace {

const char* const kSgLogFile = "InstallSelfGuard.cpp";

const uint64_t kMinFreeMb = 32;

// Registry keys the driver protects, sent on every enable in this order.
const char* const kProtectedKeys[] = {
    "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Morvane Security Orvel Detect Service",
    "\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet001\\Services\\Morvane Security Orvel Detect Service",
    "\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet002\\Services\\Morvane Security Orvel Detect Service",
    "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\KyrSecGuard",
    "\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet001\\Services\\KyrSecGuard",
    "\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet002\\Services\\KyrSecGuard",
    "\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\Brevant.exe",
    "\\REGISTRY\\MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\Brevant.exe",
    "\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\BrevantUpdate.exe",
    "\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\BrevantMonitor.exe",
    "\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\KyrHips.exe",
    "\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\KyrNetFilter.exe",
};

std::string LastError() { return std::to_string(qvt::CToolUtil::GetLastErrorCode()); }

std::string FileMd5(const std::string& path) {
  return qvt::CAlgorithmUtil::toHex(qvt::CAlgorithmUtil::GetFileMD5BySlice_s(path, 51200, 10));
}

}  // namespace

const char* const* ProtectedRegistryKeys(size_t& count) {
  count = sizeof(kProtectedKeys) / sizeof(kProtectedKeys[0]);
  return kProtectedKeys;
}

int MapDriverInstallError(int windowsError) {
  if (windowsError == 577) return 7;  // ERROR_INVALID_IMAGE_HASH: the driver's signature
  if (windowsError == 5) return 6;
  return 8;
}

bool HasEnoughDiskSpace(uint64_t thresholdMb) {
  uint64_t freeBytes = 0;
  if (!qvt::CToolUtil::GetSelfDiskFreeSpace(freeBytes, nullptr)) {
    return true;
  }
  uint64_t freeMb = freeBytes / 1024 / 1024;
  if (freeMb <= thresholdMb) {
    SG_LOG(3, "there is no enough space for rtap, free disk is %dM", static_cast<int>(freeMb));
    return false;
  }
  return true;
}

std::string GetDriverSourcePath() {
  return qvt::CToolUtil::GetApplicationDirPath() +
         (IsOsVersionOrGreater(10, 0, 0) ? "/KyrSecGuard64_10.sys" : "/KyrSecGuard64.sys");
}

int CompareDriverBinary(bool& needUpdate, std::string& errText) {
  const std::string installed = GetDriverFilePath();
  if (installed.empty()) {
    return 121;
  }
  const std::string shipped = GetDriverSourcePath();
  if (!qvt::CFileUtil::IsFile(shipped)) {
    errText = shipped + " is not exists";
    return 122;
  }
  const std::string shippedMd5 = FileMd5(shipped);
  if (qvt::CFileUtil::IsFile(installed)) {
    // An unreadable file gives an empty digest, which never counts as the same driver.
    const std::string installedMd5 = FileMd5(installed);
    if (!shippedMd5.empty() && shippedMd5 == installedMd5) {
      SG_LOG(4, "driver bin is same, no need to update it");
      needUpdate = false;
      return 0;
    }
  }
  needUpdate = true;
  return 0;
}

int PrepareDriverBinary(std::string& errText) {
  const std::string installed = GetDriverFilePath();
  if (installed.empty()) {
    return 121;
  }
  bool needUpdate = true;
  int code = CompareDriverBinary(needUpdate, errText);
  if (code != 0) {
    SG_LOG(3, "check self guard driver md5 fail");
    return code;
  }
  if (!needUpdate) {
    return 0;
  }
  if (qvt::CFileUtil::IsFile(installed) && !qvt::CFileUtil::RemoveFile(installed)) {
    errText = "remove old driver file fail";
    return 123;
  }
  if (!RemoveDriverOwnerFile()) {
    errText = "remove driver file owner file fail";
    return 126;
  }
  if (!HasEnoughDiskSpace(kMinFreeMb)) {
    errText = "disk is full";
    return 4;
  }
  const std::string folder = qvt::CToolUtil::GetFileDirPath(installed);
  if (!qvt::CDirUtil::IsDir(folder) && !qvt::CDirUtil::MakeDirPath(folder)) {
    errText = "make dir fail for " + folder;
    return 113;
  }
  if (!qvt::CFileUtil::CopyFileW(GetDriverSourcePath(), installed)) {
    errText = "copy file fail, last error code is " + LastError();
    return 120;
  }
  if (!WriteDriverOwner()) {
    errText = "write driver owner file file, last error code is " + LastError();
    qvt::CFileUtil::RemoveFile(installed);
    return 125;
  }
  return 0;
}

bool CSelfGuardWorker::IsSupportedOs() {
  if (!IsNative64BitSystem()) {
    return false;
  }
  int major = 0;
  int minor = 0;
  if (!GetOsVersion(major, minor)) {
    SG_LOG(3, "get kernel version fail");
    return false;
  }
  if (m_config.IsSupportDesktopWindows() || IsWindowsServerSystem()) {
    return (major == 6 && (minor == 1 || minor == 2 || minor == 3)) || (major == 10 && minor == 0);
  }
  SG_LOG(3, "not windows server system");
  return false;
}

bool CSelfGuardWorker::CheckInstallCondition(int& code, std::string& errText) {
  code = 0;
  int state = GetSelfGuardState();
  if (state == SELF_GUARD_STATE_INIT || state == SELF_GUARD_STATE_STOPPING_OLD) {
    SG_LOG(3, "state is %u", static_cast<unsigned>(state));
    errText = "state is " + std::to_string(state);
    code = 118;
    return false;
  }
  if (state == SELF_GUARD_STATE_NORMAL) {
    errText = "self guard is installed";
    return false;
  }
  if (state == SELF_GUARD_STATE_DISABLED) {
    errText = "self guard is install, but state is disable";
    return false;
  }
  if (!IsSupportedOs()) {
    SG_LOG(3, "unsupport os, do not install self guard");
    errText = "unsupport os";
    code = 2;
    return false;
  }
  std::string name = FindBlackProcess();
  if (!name.empty()) {
    errText = "conflict software is " + name;
    code = 6;
    return false;
  }
  name = FindConflictDriver();
  if (!name.empty()) {
    errText = "conflict driver is " + name;
    code = 6;
    return false;
  }
  return true;
}

int CSelfGuardWorker::EnableDriverProtection(std::string& errText) {
  IDriverSecGuard* pDriver = GetDriverSecGuard();
  pDriver->PrepareConfig();
  if (!pDriver->SetWorkMode(m_config.GetWorkMode())) {
    errText = "set work mode fail";
    return 105;
  }
  std::string safePath;
  if (qvt::COrvelPathInfo* pPaths = CSingleton<qvt::COrvelPathInfo>::GetInstance()) {
    safePath = pPaths->GetOrvelRootPath();
  }
  qvt::CStringUtil::stringReplace(safePath, "/", "\\");
  for (const char* key : kProtectedKeys) {
    pDriver->AddRegistryPath(key);
  }
  const bool spStatus = !IsServiceProtectDisabled();
  SG_LOG(4, "set sp status to %d", spStatus ? 1 : 0);
  if (!spStatus) {
    CMtIntf::AddExceptonInfo("disable_sp", 1, false, true);
  }
  if (!pDriver->SetServiceProtect(spStatus)) {
    errText = "enable self guard service protect fail";
    return 134;
  }
  if (!pDriver->AddSafePath(safePath)) {
    errText = "add safe path fail";
    return 106;
  }
  SetDriverConfigPendingFlag(false);
  if (!EnableSelfGuard()) {
    errText = "enable self guard fail";
    return 134;
  }
  return 0;
}

int CSelfGuardWorker::EnableOrRollBack(std::string& errText) {
  int code = EnableDriverProtection(errText);
  if (code != 0) {
    SG_LOG(3, "enable self guard driver fail, error code is %d, error is %s", code,
           errText.c_str());
    std::string rollbackText;
    if (UninstallSelfGuardDriver(rollbackText, true, true) != 0) {
      SG_LOG(3, "uninstall self guard driver fail after install fail, error is %s",
             rollbackText.c_str());
    } else {
      SG_LOG(3, "uninstall self guard driver success when install fail");
    }
  }
  return code;
}

int CSelfGuardWorker::ConfigureLoadedDriver(std::string& errText) {
  int code = 0;
  if (!m_lockFile.Lock()) {
    errText = "lock fail, error is " + LastError();
    code = 3;
  } else {
    SG_LOG(4, "self guard driver is loaded but not configured, configure it again");
    code = OpenLoadedDriver(errText);
    if (code == 0) {
      code = EnableOrRollBack(errText);
    }
  }
  return EndInstall(code);
}

int CSelfGuardWorker::OpenLoadedDriver(std::string& errText) {
  if (IsDriverDeviceOpen()) {
    return 0;
  }
  // A removal that failed at the driver's stop and could not reopen its device left the driver
  // running without a channel: open it as an install does.
  int windowsError = 0;
  if (!GetDriverSecGuard()->OpenDriver(kSelfGuardServiceName, GetDriverFilePath(), errText, windowsError)) {
    CheckDriverEntryError();
    CheckDriverMemoryLeak();
    return MapDriverInstallError(windowsError);
  }
  return 0;
}

int CSelfGuardWorker::EndInstall(int code) {
  if (code == 0) {
    if (CConfig* pConfig = CSingleton<CConfig>::GetInstance()) {
      pConfig->SetSelfGuardVersion(kSelfGuardVersion);
    }
  } else {
    RefreshSelfGuardVersion();
  }
  m_lockFile.Unlock();
  return code;
}

int CSelfGuardWorker::InstallSelfGuard(std::string& errText, bool bAfterReboot) {
  int code = 0;
  // State 4 left by an install whose enable and rollback both failed is no disabled driver:
  // the driver this process loaded still lacks its configuration, so this install supplies it
  // instead of answering that the driver is installed.
  // A removal that failed at the driver's stop and then lost the device leaves the same state:
  // the install opens the device again first.
  if (GetSelfGuardState() == SELF_GUARD_STATE_DISABLED && GetDriverConfigPendingFlag()) {
    return ConfigureLoadedDriver(errText);
  }
  if (!CheckInstallCondition(code, errText)) {
    return code;
  }
  IDriverSecGuard* pDriver = GetDriverSecGuard();
  bool needInstall = true;
  do {
    if (pDriver->IsDriverRunning(kSelfGuardServiceName)) {
      SG_LOG(4, "self guard driver is running");
      bool needUpdate = true;
      code = CompareDriverBinary(needUpdate, errText);
      if (code != 0) {
        SG_LOG(3, "check self guard driver md5 fail");
        break;
      }
      if (needUpdate) {
        code = UninstallSelfGuardDriver(errText, false, true);
        if (code != 0) {
          SG_LOG(3, "uninstall old self guard driver fail, last error error code is %d, error is %s",
                 code, errText.c_str());
          break;
        }
      } else {
        SG_LOG(4, "driver is installed, and no need to update");
        needInstall = false;
      }
    }
    if (!m_lockFile.Lock()) {
      errText = "lock fail, error is " + LastError();
      code = 3;
      break;
    }
    if (needInstall) {
      code = PrepareDriverBinary(errText);
      if (code != 0) {
        SG_LOG(3, "prepare self guard driver bin fail, error code is %d, error is %s", code,
               errText.c_str());
        break;
      }
    }
    if (!WriteDriverOwner()) {
      errText = "write driver owner file file, last error code is " + LastError();
      code = 125;
      break;
    }
    // The flag only tells why the driver is opened; the channel does not use it.
    (void)bAfterReboot;
    int windowsError = 0;
    if (!pDriver->OpenDriver(kSelfGuardServiceName, GetDriverFilePath(), errText, windowsError)) {
      code = MapDriverInstallError(windowsError);
      CheckDriverEntryError();
      CheckDriverMemoryLeak();
      break;
    }
    SetDriverConfigPendingFlag(true);
    SetSelfGuardState(SELF_GUARD_STATE_DISABLED);
    code = EnableOrRollBack(errText);
  } while (false);
  return EndInstall(code);
}
