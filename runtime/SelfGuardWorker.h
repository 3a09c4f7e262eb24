// The worker: carries out the server's commands on the driver, one by one on the main thread,
// answers each with a result message, and switches protection on and off on request. It owns
// the lock file of installation and removal and the configuration record.
#pragma once

#include <list>
#include <string>

#include "SelfGuardUtil/LockFile.h"
#include "host/MutexUtil.h"
#include "module/Singleton.h"
#include "runtime/SelfGuardConfig.h"

// A queued server command.
struct SelfGuardTask {
  std::string strTaskId;   // answered as "task_id"
  std::string strCmdIdx;   // answered as "cmd_idx"
  std::string strCmdType;  // "install", "uninstall" or "force_uninstall"
};

class CSelfGuardWorker : public CSingleton<CSelfGuardWorker> {
  friend class CSingleton<CSelfGuardWorker>;

 public:
  // Queues a task; a full queue (nine waiting) answers it at once with 130 "task is full".
  void AddTask(const SelfGuardTask& task);
  // Runs every queued task in arrival order.
  void DoTasks();
  // Protection on (state 4 -> 0) and off (0 -> 4), under the state lock.
  bool EnableSelfGuard();
  bool DisableSelfGuard();

  static void SendTaskResult(const std::string& taskId, const std::string& cmdIdx,
                             const std::string& cmdType, int errCode, const std::string& errText);

  // Installs or updates the driver and switches protection on. Returns 0 or an error code.
  int InstallSelfGuard(std::string& errText, bool bAfterReboot);
  // Removes the driver (force: also when another program owns it). Returns 0 or an error code.
  int UninstallSelfGuard(std::string& errText, bool force);

  const CSelfGuardConfig& GetConfig() const { return m_config; }

 private:
  CSelfGuardWorker();
  ~CSelfGuardWorker() override;

  bool PopTask(SelfGuardTask& task);
  unsigned GetTaskCount();

  CLockFile m_lockFile;
  qvt::CMutexUtil m_stateLock;
  qvt::CMutexUtil m_taskLock;
  CSelfGuardConfig m_config;
  std::list<SelfGuardTask> m_tasks;
};
