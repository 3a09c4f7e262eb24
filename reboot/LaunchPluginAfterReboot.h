// Reboot-safe relaunch of the agent's kernel plug-ins: only after a clean shutdown or for a
// plug-in that has proved stable, and only a limited number of times a day.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "host/TimerEvent.h"

class CLaunchPluginAfterReboot : public qvt::CTimerEvent {
 public:
  CLaunchPluginAfterReboot();
  ~CLaunchPluginAfterReboot() override;

  // The daily timer that clears the day's launch count.
  bool StartDailyTimer();
  void OnTimer(uint64_t timerId) override;

  // True when the self guard is to be launched now; `rebooted` tells whether the system has
  // just started.
  bool DecideLaunch(bool& rebooted);

 private:
  struct RuntimeEntry {
    std::string version;
    uint64_t runtime = 0;
  };

  bool CheckPreviousShutdown(bool& clean);
  bool IsStable(const std::string& name, const std::string& version);
  void LoadRuntimeData();

  uint64_t m_nTimerId;
  bool m_bRuntimeLoaded;
  std::map<std::string, RuntimeEntry> m_mapRuntime;
};
