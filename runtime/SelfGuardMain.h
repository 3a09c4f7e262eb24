// The module's long-running thread: start-up (relaunch after a reboot, configuration wait,
// removal of an earlier installation), then the loop over tasks and driver events; and the
// exception-information callback that reports the state and a hung loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "host/Clock.h"
#include "host/Mt.h"
#include "host/ThreadUtil.h"
#include "kernel/DriverEventHandler.h"
#include "host/Singleton.h"
#include "reboot/LaunchPluginAfterReboot.h"
#include "runtime/SelfGuardIpc.h"

class CSelfGuardMain : public CSingleton<CSelfGuardMain>, public qvt::CThreadUtil, public IMtInfo {
  friend class CSingleton<CSelfGuardMain>;

 public:
  bool Start();
  bool Stop();
  void run() override;
  bool OnMtInfo(std::map<std::string, std::string>& info) override;

  // One driver event, filtered and reported; true when an event was read.
  bool PumpDriverEvent();
  bool ShouldReportEvent(const unsigned char* event);
  void ResetEventBudget();
  uint64_t FindCsrssPid();
  // Removes an earlier installation, retrying every 12 hours; false when stopped first.
  bool UninstallOldSelfGuard();
  // Waits for the server's client configuration; false when stopped first.
  bool WaitForConfig();

  uint64_t GetLoopIndex() const { return m_nLoopIndex; }
  CSelfGuardIpc& GetIpc() { return m_ipc; }

 private:
  CSelfGuardMain();
  ~CSelfGuardMain() override;

  // A wait that a stop request cuts short; false when stopped.
  bool Pause(uint64_t seconds);
  // The relaunch of the driver after a reboot; true when the driver service runs afterwards.
  bool LaunchAfterReboot();

  std::atomic<bool> m_bStop;
  std::atomic<uint64_t> m_nLoopIndex;
  uint64_t m_nCsrssPid;
  std::map<int, int> m_mapEventBudget;  // main thread only
  CSelfGuardIpc m_ipc;
  CDriverEventHandler m_eventHandler;
  CLaunchPluginAfterReboot m_launcher;
  qvt::CClockEvent m_stopEvent;
  bool m_bMtRegistered;
};
