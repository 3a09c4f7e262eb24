// Removing the protection driver, and an earlier stand-alone self-guard installation.
#include <string>
#include <vector>

#include "SelfGuardUtil/CheckDriverError.h"
#include "SelfGuardUtil/SelfGuardFlags.h"
#include "SelfGuardUtil/SelfGuardUtil.h"
#include "host/Config.h"
#include "host/DirUtil.h"
#include "host/FileUtil.h"
#include "host/OrvelPathInfo.h"
#include "host/ProcessUtil.h"
#include "host/StringUtil.h"
#include "host/ToolUtil.h"
#include "kernel/DriverSecGuard.h"
#include "kernel/MiniFilterServiceMgr.h"
#include "module/ModuleLog.h"
#include "runtime/SelfGuardWorker.h"

namespace {

const char* const kSgLogFile = "UninstallSelfGuard.cpp";

const char kOldProgram[] = "KyrSecGuard.exe";
const uint32_t kUninstallTimeoutMs = 180000;

std::string Normalized(const std::string& path) {
  std::string p = path;
  qvt::CStringUtil::stringReplace(p, "\\", "/");
  return p;
}

bool HasParentStep(const std::string& path) {
  for (const std::string& part : qvt::CStringUtil::stringSplit(path, "/", true)) {
    if (part == "..") return true;
  }
  return false;
}

// The uninstall program is run with the service's rights, and its path comes from a file on
// disk: only a place under the agent's root, or in the host program's own folder, is accepted.
bool IsAllowedPlace(const std::string& path) {
  if (path.empty()) {
    return false;
  }
  const std::string p = Normalized(path);
  if (HasParentStep(p)) {
    return false;
  }
  std::string root;
  if (qvt::COrvelPathInfo* pPaths = CSingleton<qvt::COrvelPathInfo>::GetInstance()) {
    root = Normalized(pPaths->GetOrvelRootPath());
  }
  while (!root.empty() && root.back() == '/') root.pop_back();
  if (!root.empty() && qvt::CStringUtil::stringStartWith(p, root + "/", true)) {
    return true;
  }
  const std::string appDir = Normalized(qvt::CToolUtil::GetApplicationDirPath());
  return !appDir.empty() &&
         qvt::CStringUtil::stringEqual(Normalized(qvt::CToolUtil::GetFileDirPath(p)), appDir, true);
}

// The refused path goes to the log: the code alone does not tell which owner entry kept the
// driver in place.
bool IsAllowedHere(const std::string& path) {
  if (IsAllowedPlace(path)) {
    return true;
  }
  SG_LOG(3, "refuse uninstall driver app %s for its place", path.c_str());
  return false;
}

bool IsAllowedProgram(const std::string& path) {
  return qvt::CFileUtil::IsFile(path) && IsAllowedHere(path);
}

// The driver counts as gone only when the service manager says its service has stopped or does
// not exist: a query that fails says nothing, and taking it for "gone" would report a removal
// done, and delete the driver's folder and owner file, while the driver still runs.
bool IsDriverGone() { return CMiniFilterServiceMgr::IsServiceStopped(kSelfGuardServiceName); }

// The driver this process loaded and configured is still there and its device still held (as
// after StopWork and StartWork in one process): the state (0 or 4) says where that driver
// stands, and neither the start-up removal nor the stop of an earlier program's processes,
// which leave the driver as it is, may take that away, or its events, the outage fail-safe and
// the login's enable would all stop.
bool HoldsOwnDriver() {
  const int state = GetSelfGuardState();
  return (state == SELF_GUARD_STATE_NORMAL || state == SELF_GUARD_STATE_DISABLED) && IsDriverDeviceOpen() &&
         !IsDriverGone();
}

}  // namespace

int CSelfGuardWorker::CheckUninstallCondition(std::string& errText) {
  if (IsDriverGone()) {
    SG_LOG(4, "self guard driver is not install");
    return 0;
  }
  std::string name = FindBlackProcess();
  if (!name.empty()) {
    errText = "conflict software is " + name;
    return 6;
  }
  return 0;
}

int CSelfGuardWorker::UninstallSelfGuard(std::string& errText, bool force) {
  int code = CheckUninstallCondition(errText);
  if (code != 0) {
    return code;
  }
  // The whole removal runs under the lock, the uninstall program's path too: a removal on a
  // host thread must not run beside an installation or a start-up removal on another.
  // Refused as the driver's own removal is refused: code 3, no text.
  if (!m_lockFile.Lock()) {
    return 3;
  }
  code = UninstallSelfGuardLocked(errText, force);
  m_lockFile.Unlock();
  return code;
}

int CSelfGuardWorker::UninstallSelfGuardLocked(std::string& errText, bool force) {
  int code = StopOldSelfGuardProgram(errText);
  if (code != 0) {
    SG_LOG(3, "kill old KyrSecGuard fail, error code is %d, error is %s", code, errText.c_str());
    return code;
  }
  code = UninstallSelfGuardDriver(errText, force, false);
  if (code != 0) {
    return code;
  }
  if (CConfig* pConfig = CSingleton<CConfig>::GetInstance()) {
    pConfig->SetSelfGuardVersion("");
  }
  CheckDriverMemoryLeak();
  return 0;
}

int CSelfGuardWorker::RemoveOldSelfGuard(std::string& errText) {
  int code = CheckUninstallCondition(errText);
  if (code != 0) {
    return code;
  }
  if (!m_lockFile.Lock()) {
    errText = "lock fail, error is " + std::to_string(qvt::CToolUtil::GetLastErrorCode());
    return 3;
  }
  code = StopOldSelfGuardProgram(errText);
  if (code == 0) {
    if (!HoldsOwnDriver()) {
      SetSelfGuardState(SELF_GUARD_STATE_OLD_STOPPED);
    }
    if (!qvt::CStringUtil::stringContains(GetDriverOwner(), "KyrSecGuard")) {
      SG_LOG(4, "driver owner is not KyrSecGuard, do not uninstall driver");
    } else {
      code = RunUninstallDriverApp(errText);
      if (code == 0 && !qvt::CDirUtil::RemoveDir(GetSelfGuardDir())) {
        errText = "remove dir fail";
        code = 114;
      }
    }
  }
  m_lockFile.Unlock();
  return code;
}

int CSelfGuardWorker::UninstallSelfGuardDriver(std::string& errText, bool force,
                                               bool checkCondition) {
  int code = 0;
  if (checkCondition) {
    code = CheckUninstallCondition(errText);
    if (code != 0) {
      return code;
    }
  }
  int state = GetSelfGuardState();
  if (state != SELF_GUARD_STATE_DISABLED && state != SELF_GUARD_STATE_NORMAL && !force) {
    code = RunUninstallDriverApp(errText);
    // The driver has stopped, but its service may be left (found stopped, or stopped and kept
    // by the uninstall program): it goes as the forced removal deletes it. A service left in
    // place keeps its image path, another Windows' driver file or one since removed, and every
    // later install that starts it would fail.
    if (code == 0 && !CMiniFilterServiceMgr::UnInstallService(kSelfGuardServiceName, errText)) {
      code = 9;
    }
  } else {
    SG_LOG(4, "try to uninstall self guard driver");
    code = StopAndUninstallDriver(errText);
  }
  if (code != 0) {
    return code;
  }
  // The driver is gone, and its owner file goes first: a folder that cannot be removed must not
  // go on naming this program the owner of an installed driver, or the relaunch at the next
  // boot would install the driver again.
  if (!RemoveDriverOwnerFile()) {
    SG_LOG(3, "remove driver owner file fail");
  }
  qvt::CToolUtil::msleep(100);
  if (!qvt::CDirUtil::RemoveDir(GetSelfGuardDir())) {
    errText = "remove dir fail";
    return 114;
  }
  return 0;
}

int CSelfGuardWorker::StopAndUninstallDriver(std::string& errText) {
  if (!m_lockFile.Lock()) {
    return 3;
  }
  IDriverSecGuard* pDriver = GetDriverSecGuard();
  if (!pDriver->SetServiceProtect(false)) {
    SG_LOG(3, "disable service protect fail, may not open driver");
  }
  const int state = GetSelfGuardState();
  int code = 0;
  if (!pDriver->UninstallDriver(kSelfGuardServiceName, errText)) {
    code = 9;
  }
  // A driver that refused its unload still runs and protects: its state stays, so that its
  // events keep flowing and a later install or removal sees it as it is.
  if (code == 0 || CMiniFilterServiceMgr::IsServiceStopped(kSelfGuardServiceName)) {
    SetSelfGuardState(SELF_GUARD_STATE_REMOVED);
  } else if (pDriver->IsDriverRunning(kSelfGuardServiceName)) {
    if (IsDriverDeviceOpen()) {
      // Service protection was switched off for a removal that did not happen: give it back.
      const bool spStatus = !IsServiceProtectDisabled();
      if (!pDriver->SetServiceProtect(spStatus)) {
        SG_LOG(3, "restore service protect to %d fail after uninstall fail", spStatus ? 1 : 0);
      }
    } else if (state == SELF_GUARD_STATE_NORMAL || state == SELF_GUARD_STATE_DISABLED) {
      // The driver this process loaded runs on, but its device could not be opened again: no
      // event, switch or service protection reaches it. State 0 would have the loop poll a
      // channel that is not there and every install answer "installed"; it is a loaded driver
      // that waits for its configuration, which the next install opens and supplies.
      SG_LOG(3, "self guard driver is running without its device after uninstall fail");
      SetDriverConfigPendingFlag(true);
      SetSelfGuardState(SELF_GUARD_STATE_DISABLED);
    }
  }
  // Counted: an installation that holds the lock around this keeps it.
  m_lockFile.Unlock();
  return code;
}

std::string CSelfGuardWorker::GetUninstallDriverApp() {
  const std::string owner = GetDriverOwner();
  if (!qvt::CStringUtil::stringContains(owner, "Brevant")) {
    return IsAllowedProgram(owner) ? owner : std::string();
  }
  std::string app = owner;
  qvt::CStringUtil::stringReplace(app, "Brevant", "UninstallDriver");
  // A copy made earlier serves even when the owner program is gone; a new one is made only
  // from an allowed place into one.
  if (!qvt::CFileUtil::IsFile(app)) {
    if (!IsAllowedHere(owner) || !IsAllowedHere(app)) {
      return std::string();
    }
    if (!qvt::CFileUtil::CopyFileW(owner, app)) {
      SG_LOG(3, "copy uninstall driver file fail");
      return std::string();
    }
  }
  return IsAllowedProgram(app) ? app : std::string();
}

int CSelfGuardWorker::RunUninstallDriverApp(std::string& errText) {
  if (IsDriverGone()) {
    SG_LOG(4, "self guard driver is not install");
    SetSelfGuardState(SELF_GUARD_STATE_REMOVED);
    return 0;
  }
  SetSelfGuardState(SELF_GUARD_STATE_REMOVING);
  const std::string app = GetUninstallDriverApp();
  if (app.empty() || !qvt::CFileUtil::IsFile(app)) {
    errText = "get self guard uninstall app fail";
    return 116;
  }
  SG_LOG(4, "uninstall driver app is %s", app.c_str());
  if (!qvt::CFileUtil::SetExecPremission(app)) {
    errText = "set exec premission fail for self guard uninstall app";
    return 129;
  }
  // One argument, handed to the program as it stands: no shell sees it.
  const std::vector<std::string> args = {"--stopdriver"};
  std::string cgroup;
  qvt::IResourceLimitUtil* pLimit = qvt::GetResourceLimitUtil();
  if (pLimit == nullptr || !pLimit->GetCgroupPath(cgroup)) {
    SG_LOG(3, "get cgroup path fail when uninstall self guard");
    cgroup.clear();
  }
  std::string output;
  bool ok = false;
  if (qvt::IProcessUtil* pProcess = qvt::GetProcessUtil()) {
    ok = pProcess->StartProcessAndWait(app, args, kUninstallTimeoutMs, output, errText, -1, -1, 0,
                                       0, cgroup, 0, 0);
  }
  int code = 9;
  qvt::CToolUtil::msleep(1000);
  for (int check = 0; check < 3; ++check) {
    if (!ok) {
      errText = output;
      code = 117;
      break;
    }
    if (IsDriverGone()) {
      code = 0;
      break;
    }
    errText = output;
    qvt::CToolUtil::msleep(3000);
  }
  if (qvt::CStringUtil::stringContains(app, "UninstallDriver")) {
    qvt::CFileUtil::RemoveFile(app);
  }
  if (code == 0) {
    SetSelfGuardState(SELF_GUARD_STATE_REMOVED);
  }
  return code;
}

int CSelfGuardWorker::StopOldSelfGuardProgram(std::string& errText) {
  qvt::IProcessUtil* pProcess = qvt::GetProcessUtil();
  std::vector<int64_t> pids;
  if (pProcess != nullptr) {
    pProcess->GetPidsByName(pids, kOldProgram, 10, 0);
  }
  if (pids.empty()) {
    SG_LOG(4, "there is no KyrSecGuard");
    return 0;
  }
  if (!HoldsOwnDriver()) {
    SetSelfGuardState(SELF_GUARD_STATE_STOPPING_OLD);
  }
  if (pids.size() >= 2) {
    errText = std::string("there are more than 2 ") + kOldProgram;
    return 110;
  }
  if (qvt::CStringUtil::stringContains(pProcess->GetProcessCmdLine(pids[0]), "--stopdriver")) {
    errText = std::string(kOldProgram) + " is stoping driver";
    return 111;
  }
  if (!pProcess->KillProcess(pids[0])) {
    SG_LOG(3, "kill %s fail, last error is %u", kOldProgram, qvt::CToolUtil::GetLastErrorCode());
  }
  qvt::CToolUtil::sleep(1);
  if (pProcess->IsProcessRunning(kOldProgram, 0)) {
    errText = std::string(kOldProgram) + " is still alive after kill";
    return 112;
  }
  return 0;
}
