// The worker: carries out the server's commands on the driver, one by one on the main thread,
// answers each with a result message, and switches protection on and off on request. It owns
// the lock file of installation and removal and the configuration record.
#pragma once

#include <atomic>
#include <list>
#include <string>

#include "SelfGuardUtil/LockFile.h"
#include "host/MutexUtil.h"
#include "host/Singleton.h"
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
  // Runs the queued tasks in arrival order. Once *pStop is set it takes no further task, so a
  // stop waits for the running one only; the rest stay queued, unanswered, for the next run
  // (a later start in this process).
  void DoTasks(const std::atomic<bool>* pStop = nullptr);
  // Protection on (state 4 -> 0) and off (0 -> 4), under the state lock.
  bool EnableSelfGuard();
  bool DisableSelfGuard();

  static void SendTaskResult(const std::string& taskId, const std::string& cmdIdx,
                             const std::string& cmdType, int errCode, const std::string& errText);

  // Installation and removal return 0 or an error code, with a text in errText.

  // Installs or updates the driver and switches protection on (bAfterReboot: the relaunch
  // after a reboot).
  int InstallSelfGuard(std::string& errText, bool bAfterReboot);
  // Removes the driver; force: also when an earlier program's uninstaller would be asked.
  int UninstallSelfGuard(std::string& errText, bool force);
  // Stops an earlier stand-alone self-guard program and removes the driver it owns.
  int RemoveOldSelfGuard(std::string& errText);
  // The core of removal, also used by installation to replace or roll back a driver.
  int UninstallSelfGuardDriver(std::string& errText, bool force, bool checkCondition);

  const CSelfGuardConfig& GetConfig() const { return m_config; }

 private:
  CSelfGuardWorker();
  ~CSelfGuardWorker() override;

  bool PopTask(SelfGuardTask& task);
  unsigned GetTaskCount();

  bool IsSupportedOs();
  bool CheckInstallCondition(int& code, std::string& errText);
  int EnableDriverProtection(std::string& errText);
  // EnableDriverProtection, and the removal of the driver when it fails.
  int EnableOrRollBack(std::string& errText);
  // The install of a driver this process loaded whose configuration never completed.
  int ConfigureLoadedDriver(std::string& errText);
  // Opens the device of that driver when this process holds none, as the install opens it.
  int OpenLoadedDriver(std::string& errText);
  // DisableSelfGuard in state 4: reaches a driver that runs on without its device.
  bool SwitchOffDriverWithoutDevice();
  // The end of every install that got past its conditions: the recorded version, the unlock.
  int EndInstall(int code);

  int CheckUninstallCondition(std::string& errText);
  int StopAndUninstallDriver(std::string& errText);
  int RunUninstallDriverApp(std::string& errText);
  int StopOldSelfGuardProgram(std::string& errText);
  // UninstallSelfGuard once it holds the lock.
  int UninstallSelfGuardLocked(std::string& errText, bool force);
  std::string GetUninstallDriverApp();

  CLockFile m_lockFile;
  qvt::CMutexUtil m_stateLock;
  qvt::CMutexUtil m_taskLock;
  CSelfGuardConfig m_config;
  std::list<SelfGuardTask> m_tasks;
};
