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

  // Reads and deletes the agent's clean-shutdown marker, once per launcher; the launch decision
  // judges the previous shutdown by what it found. The main-thread object takes it when it is
  // created, before anything of the start can fail: a marker left by a failed start would
  // vouch for a crash later in this boot.
  void TakeShutdownMarker();

 private:
  struct RuntimeEntry {
    std::string version;
    uint64_t runtime = 0;
  };

  // What became of the agent's clean-shutdown marker.
  enum MarkerState {
    MARKER_UNREAD,
    MARKER_ABSENT,
    MARKER_CLEAN,  // there, not empty, deleted
    MARKER_EMPTY,  // there, empty (or its size unknown), deleted
    MARKER_NOT_REMOVABLE,
  };

  bool CheckPreviousShutdown(bool& clean);
  bool JudgePreviousShutdown(bool& clean);
  // Whether the System log records an unclean shutdown after the marker was written.
  bool IsMarkerOutdated();
  bool IsStable(const std::string& name, const std::string& version);
  void LoadRuntimeData();

  uint64_t m_nTimerId;
  bool m_bRuntimeLoaded;
  std::map<std::string, RuntimeEntry> m_mapRuntime;
  // The launcher lives as long as the process (the main-thread object is never removed), so
  // the marker is taken and the previous shutdown judged once per process: a module restarted
  // in the same boot finds the marker gone and must not take that for a crash.
  MarkerState m_eMarker;
  int64_t m_nMarkerTime;  // its last write, seconds since 1970 (0 unknown)
  bool m_bShutdownJudged;
  bool m_bShutdownLaunch;
  bool m_bShutdownClean;
};
