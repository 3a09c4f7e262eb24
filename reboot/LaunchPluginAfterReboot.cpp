#include "reboot/LaunchPluginAfterReboot.h"

#include <cstdint>
#include <vector>

#include "SelfGuardUtil/LockFile.h"
#include "SelfGuardUtil/SelfGuardFlags.h"
#include "SelfGuardUtil/SelfGuardUtil.h"
#include "host/Config.h"
#include "host/FileUtil.h"
#include "host/GetTickClock.h"
#include "host/Mt.h"
#include "host/OrvelPathInfo.h"
#include "host/ProcessUtil.h"
#include "host/StringUtil.h"
#include "host/ToolUtil.h"
#include "install/ErrorReport.h"
#include "kernel/MiniFilterServiceMgr.h"
#include "module/ModuleLog.h"
#include "platform/win32.h"
#include "reboot/GetPanicTime.h"
#include "reboot/LaunchPluginAfterRebootConfig.h"

namespace {

const char* const kSgLogFile = "LaunchPluginAfterReboot.cpp";

const uint64_t kDayMs = 86400000;
const uint64_t kRebootedWithinMs = 299999;
const uint32_t kStableRunTime = 719;
const int kDailyLaunchLimit = 10;

// Launch-failure report codes.
enum {
  LAUNCH_STARTED = 0,
  LAUNCH_DAILY_LIMIT = 5,
  LAUNCH_COUNT_REACHED = 6,
  LAUNCH_COUNT_NOT_WRITTEN = 7,
  LAUNCH_START_FAILED = 8,
  LAUNCH_MARKER_EMPTY = 11,
  LAUNCH_MARKER_NOT_REMOVABLE = 12,
  LAUNCH_DISK = 14,
  LAUNCH_NOT_STABLE = 16,
  LAUNCH_SERVICE_NOT_RUNNING = 17,
  LAUNCH_NO_LOCK = 18,
};

const char kSelfGuardPlugin[] = "kyrsecguard";
const char kHipsPlugin[] = "kyrhips";

struct SupportedPlugin {
  const char* name;
  const char* service;
  const char* lockFile;
};

const SupportedPlugin kSupported[] = {
    {kSelfGuardPlugin, "KyrSecGuard", "secguard.lock"},
    {kHipsPlugin, "KyrSecProcFilter", "hips.lock"},
};

const SupportedPlugin* FindSupported(const std::string& name) {
  for (const SupportedPlugin& p : kSupported) {
    if (name == p.name) return &p;
  }
  return nullptr;
}

std::string ClientPath() {
  qvt::COrvelPathInfo* pPaths = CSingleton<qvt::COrvelPathInfo>::GetInstance();
  return pPaths != nullptr ? pPaths->GetOrvelClientPath() : std::string();
}

std::string RootPath() {
  qvt::COrvelPathInfo* pPaths = CSingleton<qvt::COrvelPathInfo>::GetInstance();
  return pPaths != nullptr ? pPaths->GetOrvelRootPath() : std::string();
}

std::string GlobalCfgPath() {
  qvt::COrvelPathInfo* pPaths = CSingleton<qvt::COrvelPathInfo>::GetInstance();
  return pPaths != nullptr ? pPaths->GetGlobalCfgPath() : std::string();
}

std::string Slashed(const std::string& path) {
  std::string p = path;
  qvt::CStringUtil::stringReplace(p, "\\", "/");
  return p;
}

bool IsRebooted() { return qvt::CGetTickClock::GetOsClock() <= kRebootedWithinMs; }

// The marker's text is read up to this many bytes; a longer one is not empty all the same.
const uint64_t kShutdownMarkerLimit = 32;

}  // namespace

CLaunchPluginAfterReboot::CLaunchPluginAfterReboot()
    : m_nTimerId(0),
      m_bRuntimeLoaded(false),
      m_eMarker(MARKER_UNREAD),
      m_nMarkerTime(0),
      m_bShutdownJudged(false),
      m_bShutdownLaunch(false),
      m_bShutdownClean(false) {}

CLaunchPluginAfterReboot::~CLaunchPluginAfterReboot() {}

bool CLaunchPluginAfterReboot::StartDailyTimer() {
  // A start after a stop finds the timer still running: starting it again would fail and lose
  // its id, so that its callback no longer cleared anything.
  if (m_nTimerId != 0) {
    return true;
  }
  m_nTimerId = startTimer(qvt::CTimerEvent::StringToMagicNum("ClearLaunchCount"), kDayMs);
  if (m_nTimerId == 0) {
    SG_LOG(3, "set ClearLaunchCount timer fail");
    return false;
  }
  return true;
}

void CLaunchPluginAfterReboot::OnTimer(uint64_t timerId) {
  if (timerId == m_nTimerId && CLaunchPluginAfterRebootConfig::ClearTotalCount()) {
    killTimer(timerId);
    m_nTimerId = 0;
  }
}

void CLaunchPluginAfterReboot::TakeShutdownMarker() {
  if (m_eMarker != MARKER_UNREAD) {
    return;
  }
  const std::string marker = ClientPath() + "/shutdown";
  if (!qvt::CFileUtil::IsFile(marker)) {
    m_eMarker = MARKER_ABSENT;
    return;
  }
  m_nMarkerTime = qvt::CFileUtil::GetFileLastModifiedTime(marker).ToTime_t();
  // A marker too long to read is not empty all the same: its size tells.
  std::string text;
  uint64_t nSize = 0;
  const bool bHasText = qvt::CFileUtil::ReadFullFile(marker, text, kShutdownMarkerLimit)
                            ? !text.empty()
                            : CLaunchPluginAfterRebootConfig::GetFileSize(marker, nSize) && nSize > 0;
  if (!qvt::CFileUtil::RemoveFile(marker)) {
    m_eMarker = MARKER_NOT_REMOVABLE;
    return;
  }
  m_eMarker = bHasText ? MARKER_CLEAN : MARKER_EMPTY;
}

bool CLaunchPluginAfterReboot::CheckPreviousShutdown(bool& clean) {
  if (!m_bShutdownJudged) {
    m_bShutdownLaunch = JudgePreviousShutdown(m_bShutdownClean);
    m_bShutdownJudged = true;
  }
  clean = m_bShutdownClean;
  return m_bShutdownLaunch;
}

bool CLaunchPluginAfterReboot::IsMarkerOutdated() {
  // The agent writes the marker as it shuts down cleanly; a boot in which the module never took
  // it leaves it for a later one. An unclean shutdown that the System log records after the
  // marker was written means it speaks for an earlier shutdown, not the last.
  if (m_nMarkerTime <= 0 || m_nMarkerTime > UINT32_MAX) {
    return false;
  }
  uint32_t tUnclean = 0;
  if (!GetUncleanShutdownTimeAfter(static_cast<uint32_t>(m_nMarkerTime), tUnclean)) {
    // Undated, the marker is taken at its word.
    SG_LOG(3, "can not date shutdown marker of %u against the system log", static_cast<unsigned>(m_nMarkerTime));
    return false;
  }
  if (tUnclean == 0) {
    return false;
  }
  SG_LOG(3, "shutdown marker of %u is older than the unexpected shutdown at %u", static_cast<unsigned>(m_nMarkerTime),
         static_cast<unsigned>(tUnclean));
  return true;
}

bool CLaunchPluginAfterReboot::JudgePreviousShutdown(bool& clean) {
  clean = false;
  switch (m_eMarker) {
    case MARKER_NOT_REMOVABLE:
      ReportLaunchFailure("all", LAUNCH_MARKER_NOT_REMOVABLE);
      return false;
    case MARKER_EMPTY:
      ReportLaunchFailure("all", LAUNCH_MARKER_EMPTY);
      return false;
    case MARKER_CLEAN:
      if (!IsMarkerOutdated()) {
        clean = true;
        return true;
      }
      break;
    case MARKER_UNREAD:
    case MARKER_ABSENT:
      break;
  }
  SG_LOG(4, "unexpected shutdown");
  CMtIntf::AddExceptonInfo("unexpected_shutdown", 1, false, true);
  bool full = false;
  if (!qvt::CToolUtil::IsDiskFull(full) || full) {
    SG_LOG(3, "check disk fail or disk is full");
    ReportLaunchFailure("all", LAUNCH_DISK);
    return false;
  }
  if (IsRecentPanic()) {
    return false;
  }
  return true;
}

void CLaunchPluginAfterReboot::LoadRuntimeData() {
  if (m_bRuntimeLoaded) return;
  for (const auto& entry : CLaunchPluginAfterRebootConfig::ReadPluginRuntimeData()) {
    RuntimeEntry e;
    e.version = entry.second.strVersion;
    e.runtime = entry.second.nRunTime;
    m_mapRuntime[entry.first] = e;
  }
  m_bRuntimeLoaded = true;
}

bool CLaunchPluginAfterReboot::IsStable(const std::string& name, const std::string& version) {
  LoadRuntimeData();
  auto it = m_mapRuntime.find(name);
  if (it == m_mapRuntime.end()) {
    SG_LOG(3, "can not find plugin %s", name.c_str());
    return false;
  }
  if (it->second.version != version) {
    SG_LOG(3, "launch plugin version %s is not same as %s", it->second.version.c_str(),
           version.c_str());
    return false;
  }
  SG_LOG(3, "%s run time is %u", name.c_str(), static_cast<unsigned>(it->second.runtime));
  return it->second.runtime > kStableRunTime;
}

bool CLaunchPluginAfterReboot::DecideLaunch(bool& rebooted) {
  // Taken whatever the switch or the uptime: a marker left for a later boot would make the
  // next crash look like a clean shutdown. The main-thread object has taken it already.
  TakeShutdownMarker();
  if (!CLaunchPluginAfterRebootConfig::IsLaunchAllowed()) {
    SG_LOG(3, "plugin launch is disable");
    return false;
  }
  rebooted = IsRebooted();
  SG_LOG(4, "os reboot: %d", rebooted ? 1 : 0);
  bool clean = false;
  if (rebooted && !CheckPreviousShutdown(clean)) {
    return false;
  }

  bool launchSelfGuard = false;
  for (const PluginLaunchEntry& entry : CLaunchPluginAfterRebootConfig::ReadPluginList()) {
    const std::string& name = entry.strPluginName;
    const bool isSelfGuard = name == kSelfGuardPlugin;

    std::string program;
    if (isSelfGuard) {
      const std::string owner = GetDriverOwner();
      if (Slashed(owner) != Slashed(qvt::CToolUtil::GetApplicationFilePath())) {
        SG_LOG(3, "driver owner %s is not self", owner.c_str());
        continue;
      }
      program = GetSelfGuardDir() + "/KyrSecGuard.exe";
    } else {
      program = RootPath() + "/" + entry.strPath;
    }
    if (!qvt::CFileUtil::IsFile(program)) {
      SG_LOG(4, "%s is not exits", name.c_str());
      continue;
    }

    std::string lockPath;
    if (rebooted && !clean) {
      std::string version;
      if (isSelfGuard) {
        if (CConfig* pConfig = CSingleton<CConfig>::GetInstance()) pConfig->GetClientVersion(version);
      } else {
        version = qvt::CFileUtil::ReadFullFile(qvt::CToolUtil::GetFileDirPath(program) + "/cur_version", 64);
      }
      if (!IsStable(name, version)) {
        SG_LOG(3, "%s is not stable, version is %s", name.c_str(), version.c_str());
        ReportLaunchFailure(name, LAUNCH_NOT_STABLE);
        continue;
      }
    }
    if (!rebooted) {
      const SupportedPlugin* pSupported = FindSupported(name);
      if (pSupported == nullptr) {
        SG_LOG(3, "unsupport to launch plugin %s", name.c_str());
        continue;
      }
      if (!CMiniFilterServiceMgr::IsServiceRunning(pSupported->service)) {
        SG_LOG(4, "%s is not running", name.c_str());
        ReportLaunchFailure(name, LAUNCH_SERVICE_NOT_RUNNING);
        continue;
      }
      if (name == kHipsPlugin) {
        qvt::IProcessUtil* pProcess = qvt::GetProcessUtil();
        if (pProcess != nullptr &&
            pProcess->IsProcessRunning(qvt::CToolUtil::GetPathName(program), 0)) {
          continue;
        }
      }
      if (isSelfGuard && GetSelfGuardState() == SELF_GUARD_STATE_NORMAL) {
        SG_LOG(4, "self guad state is running");
        continue;
      }
      lockPath = GlobalCfgPath() + "/" + pSupported->lockFile;
    }

    const int total = CLaunchPluginAfterRebootConfig::ReadTotalCount();
    if (total > kDailyLaunchLimit && !CLaunchPluginAfterRebootConfig::RollOverTotalCount()) {
      SG_LOG(3, "launch count is %d for a day", total);
      ReportLaunchFailure(name, LAUNCH_DAILY_LIMIT);
      continue;
    }

    const int count = CLaunchPluginAfterRebootConfig::ReadPluginCount(name);
    if (count >= entry.nCount) {
      SG_LOG(3, "%s launch count is %d", name.c_str(), count);
      ReportLaunchFailure(name, LAUNCH_COUNT_REACHED);
      continue;
    }
    if (!CLaunchPluginAfterRebootConfig::WritePluginCount(name, count + 1)) {
      SG_LOG(3, "%s write launch count is %d", name.c_str(), count + 1);
      ReportLaunchFailure(name, LAUNCH_COUNT_NOT_WRITTEN);
      continue;
    }
    if (isSelfGuard) {
      // The caller reinstalls the driver.
      launchSelfGuard = true;
      continue;
    }
    CLockFile lock;
    if (!lockPath.empty()) {
      lock.SetPath(lockPath);
      if (!lock.Lock()) {
        SG_LOG(4, "get lock for %s fail", name.c_str());
        ReportLaunchFailure(name, LAUNCH_NO_LOCK);
        continue;
      }
    }
    std::string cgroup;
    qvt::IResourceLimitUtil* pLimit = qvt::GetResourceLimitUtil();
    if (pLimit == nullptr || !pLimit->GetCgroupPath(cgroup)) {
      SG_LOG(3, "get cgroup path fail when launch %s, start it without cgroup", name.c_str());
      cgroup.clear();
    }
    int64_t pid = 0;
    if (qvt::CToolUtil::StartProcess(program, qvt::CToolUtil::GetFileDirPath(program),
                                     std::vector<std::string>(), pid, cgroup)) {
      ReportLaunchFailure(name, LAUNCH_STARTED);
      SG_LOG(4, "start success for %s", name.c_str());
    } else {
      SG_LOG(3, "start fail for %s", name.c_str());
      ReportLaunchFailure(name, LAUNCH_START_FAILED);
    }
    lock.Unlock();
  }
  return launchSelfGuard;
}
