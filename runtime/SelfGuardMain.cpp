#include "runtime/SelfGuardMain.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "SelfGuardUtil/SelfGuardFlags.h"
#include "SelfGuardUtil/SelfGuardUtil.h"
#include "host/Config.h"
#include "host/ProcessUtil.h"
#include "install/ErrorReport.h"
#include "kernel/DriverSecGuard.h"
#include "module/ModuleLog.h"
#include "platform/Turn.h"
#include "platform/SecGuardDriverInterface.h"
#include "runtime/SelfGuardWorker.h"

namespace {

const char* const kSgLogFile = "SelfGuardMain.cpp";

const int kEventBudget = 30;
const uint64_t kBudgetPeriodTurns = 43200;
const uint64_t kRetryPauseSeconds = 43200;
const uint64_t kModeHoldSeconds = 60;

// Read by the collector's thread only, between its callbacks.
std::atomic<uint64_t> g_nLastSeenLoopIndex{0};
// Application error reports left for driver event read failures, for the process's life.
std::atomic<int> g_nEventFailureReports{10};

template <class T>
T Read(const unsigned char* record, size_t offset) {
  T value;
  std::memcpy(&value, record + offset, sizeof(T));
  return value;
}

void RecordInfo(const char* name, uint64_t value) {
  CMtIntf::AddExceptonInfo(name, value, false, true);
}

}  // namespace

CSelfGuardMain::CSelfGuardMain()
    : m_bStop(true), m_nLoopIndex(0), m_nCsrssPid(0), m_bMtRegistered(false) {
  ResetEventBudget();
  // Now, before the handlers' registration, the IPC client or the thread can fail: the marker
  // belongs to this boot, and one left behind would take the next crash for a clean shutdown.
  m_launcher.TakeShutdownMarker();
}

CSelfGuardMain::~CSelfGuardMain() {}

bool CSelfGuardMain::Start() {
  if (!m_bStop) {
    return true;
  }
  if (!m_ipc.Init()) {
    SG_LOG(3, "init self guard ipc fail");
    return false;
  }
  // Registered once per process: the service keeps its callbacks, and a second registration
  // would collect twice in one round and see the loop index "not moving".
  if (!m_bMtRegistered) {
    m_bMtRegistered = CMtIntf::RegMtInfoCallback(this);
  }
  m_launcher.StartDailyTimer();
  m_stopEvent.Reset();
  // Cleared before the thread starts, so that the thread never sees a stale stop.
  m_bStop = false;
  if (!startThread()) {
    m_bStop = true;
    // A module that did not start must not act on IPC requests (service protection, outages
    // that end in a forced removal), so the client leaves the bus again.
    m_ipc.UnInit();
  }
  return !m_bStop;
}

bool CSelfGuardMain::Stop() {
  if (m_bStop) {
    return true;
  }
  m_bStop = true;
  m_stopEvent.Set();
  waitForThreadFinish();
  m_ipc.UnInit();
  return true;
}

SG_TURN bool CSelfGuardMain::Pause(uint64_t seconds) {
  if (m_bStop) {
    return false;
  }
  m_stopEvent.Wait(static_cast<int64_t>(seconds * 1000));
  return !m_bStop;
}

SG_TURN void CSelfGuardMain::run() {
  SG_LOG(4, "CSelfGuardMainThread::run Enter");
  qvt::CThreadUtil::SetThreadName("SelfGuardMainThread");
  CSelfGuardWorker* pWorker = CSingleton<CSelfGuardWorker>::GetInstance();
  // A run after StopWork goes through the start-up phase again: until its own removal of the
  // earlier installation succeeds, its waits (for the configuration, the 12-hour retries) are
  // no hung loop, as at the first start.
  SetOldSelfGuardRemovedFlag(false);

  bool bDriverRunning = LaunchAfterReboot();
  bool bStarted = !m_bStop;
  if (!bDriverRunning) {
    // A relaunch that left no driver running may have removed the earlier installation
    // already; the waits that follow are the start-up's all the same.
    SetOldSelfGuardRemovedFlag(false);
    bStarted = WaitForConfig();
    if (bStarted) {
      SG_LOG(4, "end to wait self guard config");
      bStarted = UninstallOldSelfGuard();
    }
  }
  if (bStarted) {
    RefreshSelfGuardVersion();
    m_nCsrssPid = FindCsrssPid();
  }

  while (!m_bStop) {
    ++m_nLoopIndex;
    if (GetSelfGuardMode() != 1 && pWorker != nullptr) {
      pWorker->DoTasks(&m_bStop);
    }
    if (GetSelfGuardState() != SELF_GUARD_STATE_NORMAL) {
      Pause(2);
      continue;
    }
    if (IsSpFlagFileSet()) {
      DisableServiceProtect();
      RecordInfo("disable_sp", 1);
    }
    if (m_nLoopIndex % kBudgetPeriodTurns == 0) {
      ResetEventBudget();
    }
    Pause(PumpDriverEvent() ? 1 : 2);
  }
  SG_LOG(4, "CSelfGuardMainThread exit");
}

bool CSelfGuardMain::LaunchAfterReboot() {
  bool bRebooted = false;
  if (!m_launcher.DecideLaunch(bRebooted)) {
    return false;
  }
  SG_LOG(4, "begin to launch sp");
  if (!UninstallOldSelfGuard()) {
    return false;  // stopped meanwhile
  }
  CSelfGuardWorker* pWorker = CSingleton<CSelfGuardWorker>::GetInstance();
  std::string errText;
  int code = pWorker != nullptr ? pWorker->InstallSelfGuard(errText, true) : -1;
  if (code != 0) {
    SG_LOG(3, "launch self guard fail after reboot, error code is %d, error is %s", code,
           errText.c_str());
    ReportLaunchFailure("kyrsecguard", 2);
  } else {
    SG_LOG(4, "launch self guard success after restart");
    RecordInfo("launch_after_reboot", bRebooted ? 1 : 2);
    if (CConfig* pConfig = CSingleton<CConfig>::GetInstance()) {
      pConfig->SetSelfGuardDriverState(true);
    }
    ReportAppError("launch kyrsecguard success after restart");
  }
  // An installation that succeeded has started the driver and connected to it: a status query
  // that fails now must not send the main thread to wait for the configuration, while the
  // driver protects and its events wait unreported.
  if (code == 0 && GetSelfGuardState() == SELF_GUARD_STATE_NORMAL) {
    return true;
  }
  IDriverSecGuard* pDriver = GetDriverSecGuard();
  return pDriver != nullptr && pDriver->IsDriverRunning(kSelfGuardServiceName);
}

bool CSelfGuardMain::WaitForConfig() {
  while (!GetConfigReceivedFlag()) {
    if (!Pause(1)) return false;
  }
  while ((GetSelfGuardMode() & 1) != 0) {
    if (!Pause(kModeHoldSeconds)) return false;
  }
  return !m_bStop;
}

bool CSelfGuardMain::UninstallOldSelfGuard() {
  CSelfGuardWorker* pWorker = CSingleton<CSelfGuardWorker>::GetInstance();
  if (pWorker == nullptr) {
    return false;
  }
  while (!m_bStop) {
    std::string errText;
    int code = 0;
    const bool bForced = GetForceUninstallFlag();
    if (bForced) {
      SG_LOG(4, "begin to force uninstall self gaurd");
      code = pWorker->UninstallSelfGuard(errText, true);
    } else {
      code = pWorker->RemoveOldSelfGuard(errText);
    }
    if (code == 0) {
      if (bForced) {
        // Done what was asked; a failed attempt keeps the request for the next try.
        SetForceUninstallFlag(false);
      }
      SG_LOG(4, "uninstall old KyrSecGuard success");
      SetOldSelfGuardRemovedFlag(true);
      return true;
    }
    RecordInfo("uninstall_old_self_guard_fail", static_cast<uint64_t>(static_cast<int64_t>(code)));
    SG_LOG(3, "uninstall old KyrSecGuard fail, error code is %u, error is %s",
           static_cast<unsigned>(code), errText.c_str());
    if (!Pause(kRetryPauseSeconds)) {
      return false;
    }
  }
  return false;
}

uint64_t CSelfGuardMain::FindCsrssPid() {
  qvt::IProcessUtil* pProcess = qvt::GetProcessUtil();
  if (pProcess == nullptr) {
    return 0;
  }
  std::vector<int64_t> pids;
  pProcess->GetPidsByName(pids, "csrss.exe", 10, 0);
  if (pids.size() == 1) {
    return static_cast<uint64_t>(pids[0]);
  }
  for (int64_t pid : pids) {
    std::string path;
    pProcess->GetProcessPath(path, pid, 1, 0);
    if (path == "C:/Windows/System32/csrss.exe") {
      return static_cast<uint64_t>(pid);
    }
  }
  return 0;
}

void CSelfGuardMain::ResetEventBudget() {
  m_mapEventBudget[4] = kEventBudget;
  m_mapEventBudget[10] = kEventBudget;
  m_mapEventBudget[14] = kEventBudget;
}

bool CSelfGuardMain::ShouldReportEvent(const unsigned char* event) {
  const int32_t type = Read<int32_t>(event, secguard::kOffType);
  auto it = m_mapEventBudget.find(type);
  if (it == m_mapEventBudget.end()) {
    return true;
  }
  if ((type == secguard::EVENT_OPEN_PROCESS || type == secguard::EVENT_OPEN_THREAD) &&
      Read<int64_t>(event, secguard::kOffPid) == static_cast<int64_t>(m_nCsrssPid)) {
    char name[17] = {};
    std::memcpy(name, event + secguard::kOffTargetName, 16);
    const int target = static_cast<int>(Read<int64_t>(event, secguard::kOffArea));
    if (type == secguard::EVENT_OPEN_PROCESS) {
      SG_LOG(4, "csrss.exe open proc %d %s", target, name);
    } else {
      SG_LOG(4, "csrss.exe open thread %d %s", target, name);
    }
    return false;
  }
  if (it->second <= 0) {
    return false;
  }
  --it->second;
  return true;
}

SG_TURN bool CSelfGuardMain::PumpDriverEvent() {
  // Filled by the driver when it has an event; on most turns it has none, and the record's 2 KiB
  // are not worth clearing for nothing.
  unsigned char event[secguard::kEventRecordSize];
  int errCode = 0;
  IDriverSecGuard* pDriver = GetDriverSecGuard();
  if (pDriver != nullptr && pDriver->GetDriverEvent(event, errCode)) {
    if (ShouldReportEvent(event) && !m_eventHandler.HandleEvent(event)) {
      RecordInfo("handle_driver_event_error",
                 static_cast<uint64_t>(static_cast<int64_t>(Read<int32_t>(event, secguard::kOffType))));
    }
    return true;
  }
  if (errCode == 0) {
    return false;
  }
  if (g_nEventFailureReports.fetch_sub(1) > 0) {
    ReportAppError("get driver event fail, last error code is " + std::to_string(errCode));
  } else {
    g_nEventFailureReports.store(0);
  }
  RecordInfo("get_driver_event_error", static_cast<uint64_t>(static_cast<int64_t>(errCode)));
  return false;
}

bool CSelfGuardMain::OnMtInfo(std::map<std::string, std::string>& info) {
  info["self_guard_state"] = std::to_string(GetSelfGuardState());
  if (!GetOldSelfGuardRemovedFlag()) {
    return true;
  }
  if (IsThreadRunning()) {
    const uint64_t index = m_nLoopIndex;
    if (index != 0 && index == g_nLastSeenLoopIndex) {
      SG_LOG(3, "self guard thread hang, index is %s", std::to_string(index).c_str());
      info["self_guard_thread_hang"] = "1";
    } else {
      g_nLastSeenLoopIndex = index;
    }
  }
  if (IsSpFlagFileSet() || GetServiceProtectDisabledFlag()) {
    info["disable_sp"] = "1";
  }
  return true;
}
