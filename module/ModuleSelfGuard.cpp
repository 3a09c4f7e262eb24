#include "module/ModuleSelfGuard.h"

#include <string>
#include <vector>

#include "SelfGuardUtil/SelfGuardUtil.h"
#include "handlers/ClientConfMsgForSelfGuardHandler.h"
#include "handlers/LaunchPluginAfterRebootMsgHandler.h"
#include "handlers/PluginClientConfigMsgHandler.h"
#include "handlers/SelfGuardCheckMsgHandler.h"
#include "host/MsgTransmit.h"
#include "host/OrvelPathInfo.h"
#include "host/ProcessUtil.h"
#include "host/StringUtil.h"
#include "kernel/DriverSecGuard.h"
#include "module/ModuleLog.h"
#include "runtime/SelfGuardMain.h"
#include "runtime/SelfGuardWorker.h"

// The one instantiation; the header declares it exported.
template class CSingleton<CModuleSelfGuard>;

namespace {

const char* const kSgLogFile = "ModuleSelfGuard.cpp";

const char kPluginClientConfigMsg[] = "T_MSG_PLUGIN_CLIENT_CONFIG";
const char kCheckMsg[] = "T_MSG_CHECK";
const char kPushClientConfMsg[] = "T_MSG_PUSH_CLIENT_CONF";
const char kResetLaunchCountMsg[] = "T_MSG_RESET_PLUGIN_LAUNCH_COUNT";

// Creates the handler in `member` and registers it; false when the service refuses it. The
// handler stays in its member either way, for DoStopWork to remove and delete.
template <class THandler>
bool RegisterHandler(THandler*& member, const char* type) {
  member = new THandler();
  IMsgTransmitInterface* pTransmit = GetMsgTransmitInstance();
  if (pTransmit == nullptr || !pTransmit->AddProtocolHandler(type, member)) {
    SG_LOG(2, "AddProtocolHandler fail for %s", type);
    return false;
  }
  return true;
}

template <class THandler>
void UnregisterHandler(THandler*& member, const char* type) {
  if (member == nullptr) {
    return;
  }
  IMsgTransmitInterface* pTransmit = GetMsgTransmitInstance();
  if (pTransmit != nullptr) {
    pTransmit->RemoveProtocolHandler(type, member);
  }
  delete member;
  member = nullptr;
}

}  // namespace

CModuleSelfGuard::CModuleSelfGuard()
    : m_bWork(false),
      m_pPluginClientConfigHandler(nullptr),
      m_pCheckHandler(nullptr),
      m_pClientConfHandler(nullptr),
      m_pResetLaunchCountHandler(nullptr) {
  CSingleton<CSelfGuardWorker>::NewInstance();
}

CModuleSelfGuard::~CModuleSelfGuard() { CSingleton<CSelfGuardWorker>::RemoveInstance(); }

bool CModuleSelfGuard::IsWork() { return m_bWork; }

bool CModuleSelfGuard::StartWork() {
  if (m_bWork) {
    return true;
  }
  if (CSingleton<CSelfGuardWorker>::GetInstance() == nullptr) {
    SG_LOG(2, "create self guard instance fail");
    return false;
  }

  if (CSingleton<CSelfGuardMain>::NewInstance() == nullptr) {
    SG_LOG(2, "create self guard main instance fail");
  } else if (GetDriverSecGuard() == nullptr) {
    SG_LOG(2, "create self guard driver instance fail");
  } else if (RegisterHandler(m_pPluginClientConfigHandler, kPluginClientConfigMsg) &&
             RegisterHandler(m_pCheckHandler, kCheckMsg) &&
             RegisterHandler(m_pClientConfHandler, kPushClientConfMsg) &&
             RegisterHandler(m_pResetLaunchCountHandler, kResetLaunchCountMsg)) {
    m_bWork = CSingleton<CSelfGuardMain>::GetInstance()->Start();
  }

  if (!m_bWork && !DoStopWork()) {
    SG_LOG(2, "stop self guard module fail when init");
  }
  return m_bWork;
}

bool CModuleSelfGuard::DoStopWork() {
  // Handlers go first, so that no message reaches a stopping module.
  UnregisterHandler(m_pPluginClientConfigHandler, kPluginClientConfigMsg);
  UnregisterHandler(m_pCheckHandler, kCheckMsg);
  UnregisterHandler(m_pClientConfHandler, kPushClientConfMsg);
  UnregisterHandler(m_pResetLaunchCountHandler, kResetLaunchCountMsg);

  CSelfGuardMain* pMain = CSingleton<CSelfGuardMain>::GetInstance();
  if (pMain == nullptr) {
    return true;
  }
  bool bStopped = pMain->Stop();
  if (bStopped) {
    ReleaseDriverSecGuard();
  }
  return bStopped;
}

bool CModuleSelfGuard::StopWork() {
  if (!m_bWork) {
    return true;
  }
  if (!DoStopWork()) {
    return false;
  }
  m_bWork = false;
  return true;
}

bool CModuleSelfGuard::StartSelfGuardModuleForUninstall() {
  CSelfGuardWorker* pWorker = CSingleton<CSelfGuardWorker>::GetInstance();
  if (GetDriverSecGuard() == nullptr || pWorker == nullptr) {
    SG_LOG(2, "create self guard instance fail");
    return false;
  }
  if (!IsUninstallAllowed()) {
    SG_LOG(3, "please uninstall self guard or orvel in orvel console");
    return false;
  }
  std::string errText;
  int code = pWorker->UninstallSelfGuard(errText, true);
  SG_LOG(3, "uninstall self guard error code is %u, error is %s", static_cast<unsigned>(code),
         errText.c_str());
  return code == 0;
}

bool CModuleSelfGuard::UninstallSelfGuardForUninstall() {
  CSelfGuardWorker* pWorker = CSingleton<CSelfGuardWorker>::GetInstance();
  if (pWorker == nullptr) {
    SG_LOG(2, "create self guard instance fail");
    return false;
  }
  std::string errText;
  int code = pWorker->UninstallSelfGuard(errText, false);
  SG_LOG(3, "uninstall self guard error code is %u, error is %s", static_cast<unsigned>(code),
         errText.c_str());
  return code == 0;
}

bool CModuleSelfGuard::DisableServiceProtectFroUpdate() { return DisableServiceProtect(); }

bool CModuleSelfGuard::IsUninstallAllowed() {
  if (IsRunInRootPath()) {
    return true;
  }
  qvt::IProcessUtil* pProcess = qvt::GetProcessUtil();
  if (pProcess == nullptr) {
    return false;
  }
  if (pProcess->IsProcessRunning("BrevantUpdate.exe", 0)) {
    return false;
  }
  std::vector<int64_t> pids;
  pProcess->GetPidsByName(pids, "Brevant.exe", 10, 0);
  int64_t self = pProcess->GetCurrentPid();
  for (int64_t pid : pids) {
    if (pid != self) {
      return false;
    }
  }
  return true;
}

bool CModuleSelfGuard::IsRunInRootPath() {
  qvt::IProcessUtil* pProcess = qvt::GetProcessUtil();
  if (pProcess == nullptr) {
    return false;
  }
  int64_t pid = pProcess->GetServicePid();
  if (pid <= 0) {
    return false;
  }
  std::string imagePath;
  pProcess->GetProcessPath(imagePath, pid, 1, 0);
  if (imagePath.empty()) {
    return false;
  }
  qvt::COrvelPathInfo* pPaths = CSingleton<qvt::COrvelPathInfo>::GetInstance();
  if (pPaths == nullptr) {
    return false;
  }
  std::string root = pPaths->GetOrvelRootPath();
  qvt::CStringUtil::stringReplace(imagePath, "\\", "/");
  qvt::CStringUtil::stringReplace(root, "\\", "/");
  if (root.empty()) {
    return false;
  }
  // The root itself or something under it; "C:/Program Files/OrvelX" is not under
  // "C:/Program Files/Orvel". Windows paths compare without regard to case.
  if (qvt::CStringUtil::stringEqual(imagePath, root, true)) {
    return true;
  }
  if (root.back() != '/') {
    root += '/';
  }
  return qvt::CStringUtil::stringStartWith(imagePath, root, true);
}
