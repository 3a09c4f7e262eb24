#include "runtime/SelfGuardWorker.h"

#include <json/json.h>

#include "SelfGuardUtil/SelfGuardFlags.h"
#include "SelfGuardUtil/SelfGuardUtil.h"
#include "host/Config.h"
#include "host/MsgTransmit.h"
#include "host/OrvelPathInfo.h"
#include "host/StringUtil.h"
#include "host/TimeUtil.h"
#include "host/ToolUtil.h"
#include "kernel/DriverSecGuard.h"
#include "module/ModuleLog.h"
#include "platform/Turn.h"

namespace {

const char* const kSgLogFile = "SelfGuardWorker.cpp";

const unsigned kMaxWaitingTasks = 9;
const int kTaskFullCode = 130;
const int kUnsupportedCode = 101;

}  // namespace

CSelfGuardWorker::CSelfGuardWorker() {
  if (qvt::COrvelPathInfo* pPaths = CSingleton<qvt::COrvelPathInfo>::GetInstance()) {
    m_lockFile.SetPath(pPaths->GetGlobalCfgPath() + "/secguard.lock");
  }
  m_config.Load(qvt::CToolUtil::GetApplicationDirPath() + "/conf/self_guard_config");
}

CSelfGuardWorker::~CSelfGuardWorker() {}

void CSelfGuardWorker::AddTask(const SelfGuardTask& task) {
  bool bQueued = false;
  {
    // The length check and the append are one step, so that two threads cannot both queue a
    // tenth task.
    qvt::CMutexLockUtil guard(&m_taskLock);
    if (m_tasks.size() < kMaxWaitingTasks) {
      m_tasks.push_back(task);
      bQueued = true;
    }
  }
  if (!bQueued) {
    SendTaskResult(task.strTaskId, task.strCmdIdx, task.strCmdType, kTaskFullCode, "task is full");
  }
}

SG_TURN bool CSelfGuardWorker::PopTask(SelfGuardTask& task) {
  qvt::CMutexLockUtil guard(&m_taskLock);
  if (m_tasks.empty()) {
    return false;
  }
  task = m_tasks.front();
  m_tasks.pop_front();
  return true;
}

unsigned CSelfGuardWorker::GetTaskCount() {
  qvt::CMutexLockUtil guard(&m_taskLock);
  return static_cast<unsigned>(m_tasks.size());
}

SG_TURN void CSelfGuardWorker::DoTasks(const std::atomic<bool>* pStop) {
  SelfGuardTask task;
  // Checked before each pop: a task taken is always run and answered, one left is never lost.
  while ((pStop == nullptr || !pStop->load()) && PopTask(task)) {
    int errCode = 0;
    std::string errText;
    const std::string& command = task.strCmdType;
    SG_LOG(4, "begin to %s self guard", command.c_str());
    if (command == "install") {
      errCode = InstallSelfGuard(errText, false);
    } else if (command == "uninstall") {
      errCode = UninstallSelfGuard(errText, false);
    } else if (command == "force_uninstall") {
      errCode = UninstallSelfGuard(errText, true);
      // The request is spent: it is answered now, and a later start-up in this process must
      // not remove the driver again on its behalf.
      SetForceUninstallFlag(false);
    } else {
      errCode = kUnsupportedCode;
      errText = "unsupported cmd type";
    }
    if (CConfig* pConfig = CSingleton<CConfig>::GetInstance()) {
      pConfig->SetSelfGuardDriverState(GetSelfGuardState() == SELF_GUARD_STATE_NORMAL);
    }
    errText += ",last error is " + std::to_string(qvt::CToolUtil::GetLastErrorCode());
    SG_LOG(4, "%s self guard error code is %u, error is %s", command.c_str(),
           static_cast<unsigned>(errCode), errText.c_str());
    SendTaskResult(task.strTaskId, task.strCmdIdx, command, errCode, errText);
  }
}

bool CSelfGuardWorker::EnableSelfGuard() {
  qvt::CMutexLockUtil guard(&m_stateLock);
  int state = GetSelfGuardState();
  if (state == SELF_GUARD_STATE_NORMAL) {
    return true;
  }
  if (state != SELF_GUARD_STATE_DISABLED) {
    SG_LOG(4, "state is not disable, current state is %u", static_cast<unsigned>(state));
    return false;
  }
  if (!GetSelfGuardSwitch()) {
    SG_LOG(4, "self guard switch is turn off");
    return false;
  }
  // A driver whose installation never configured it would protect without the agent's safe
  // path, keys and service: the next install configures it and switches protection on.
  if (GetDriverConfigPendingFlag()) {
    SG_LOG(4, "self guard driver is not configured, do not enable it");
    return false;
  }
  IDriverSecGuard* pDriver = GetDriverSecGuard();
  if (pDriver == nullptr || !pDriver->SetProtect(true)) {
    SG_LOG(3, "enalbe self guard fail");
    return false;
  }
  SetSelfGuardState(SELF_GUARD_STATE_NORMAL);
  return true;
}

bool CSelfGuardWorker::DisableSelfGuard() {
  qvt::CMutexLockUtil guard(&m_stateLock);
  int state = GetSelfGuardState();
  if (state == SELF_GUARD_STATE_DISABLED) {
    return SwitchOffDriverWithoutDevice();
  }
  if (state != SELF_GUARD_STATE_NORMAL) {
    SG_LOG(4, "state is not normal, current state is %u", static_cast<unsigned>(state));
    return false;
  }
  IDriverSecGuard* pDriver = GetDriverSecGuard();
  if (pDriver == nullptr || !pDriver->SetProtect(false)) {
    SG_LOG(3, "disalbe self guard fail");
    return false;
  }
  SetSelfGuardState(SELF_GUARD_STATE_DISABLED);
  return true;
}

bool CSelfGuardWorker::SwitchOffDriverWithoutDevice() {
  // State 4 is off, but for a driver whose removal failed at its stop and lost its device: that
  // one still protects, and only its reopened device can switch it off. It stays waiting for the
  // configuration the next install gives it.
  if (!GetDriverConfigPendingFlag() || IsDriverDeviceOpen()) {
    return true;
  }
  IDriverSecGuard* pDriver = GetDriverSecGuard();
  if (pDriver == nullptr || !pDriver->IsDriverRunning(kSelfGuardServiceName)) {
    return true;
  }
  std::string errText;
  if (OpenLoadedDriver(errText) != 0 || !pDriver->SetProtect(false)) {
    SG_LOG(3, "disalbe self guard fail");
    return false;
  }
  return true;
}

void CSelfGuardWorker::SendTaskResult(const std::string& taskId, const std::string& cmdIdx,
                                      const std::string& cmdType, int errCode,
                                      const std::string& errText) {
  const std::string now = qvt::CTimeUtil::GetCurrentDataTime().ToString("%Y-%m-%d %H:%M:%S");
  std::string version = "00_00";
  if (CConfig* pConfig = CSingleton<CConfig>::GetInstance()) {
    pConfig->GetClientVersion(version);
  }

  // The error text is made here, in the local code page (an uninstall program's output, file
  // names); it goes in as UTF-8, because jsoncpp reads every byte above 0x7F as part of a UTF-8
  // sequence. The task's id, index and type came from the server and are UTF-8 already.
  const std::string errTextUtf8 = qvt::CStringUtil::s2s_utf8(errText);
  Json::Value execInfo(Json::objectValue);
  execInfo["cmdType"] = cmdType;
  execInfo["errCode"] = static_cast<Json::Int>(-errCode);
  execInfo["errMsg"] = errTextUtf8;

  Json::Value check(Json::objectValue);
  check["module_id"] = "kyrsecguard-config";
  check["execresult"] = 1;
  check["module_type"] = 1;
  check["action"] = "scan";
  check["errmsg"] = errTextUtf8;
  check["exectime"] = 0;
  check["execinfo"].append(execInfo);

  Json::Value root(Json::objectValue);
  root["execresult"] = 1;
  root["cmd_idx"] = cmdIdx;
  root["task_id"] = taskId;
  root["etm"] = now;
  root["stm"] = now;
  root["version"] = version;
  root["os_version"] = "win";
  root["pro_version"] = 1;
  root["status"] = "success";  // for failed tasks too: the code tells the outcome
  root["check_msg"].append(check);

  IMsgTransmitInterface* pTransmit = GetMsgTransmitInstance();
  if (pTransmit == nullptr) {
    return;
  }
  pTransmit->SendMsg("T_MSG_PLUGIN_RTAP_RSP_KYRSECGUARD", root.toStyledString(), "", 2, 0);
}
