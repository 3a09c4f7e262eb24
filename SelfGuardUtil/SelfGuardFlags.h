// Process-wide state and flags of the self guard, shared by the main thread, the worker, the
// message handlers and the IPC thread. Each is changed by an atomic exchange; each setter
// returns the previous value.
#pragma once

#include <cstdint>

// Where the driver stands. The numbers are reported to the server and in log lines.
enum SelfGuardState {
  SELF_GUARD_STATE_NORMAL = 0,        // driver installed, protection on
  SELF_GUARD_STATE_OLD_STOPPED = 1,   // no earlier stand-alone self-guard program runs
  SELF_GUARD_STATE_INIT = 2,          // nothing known yet
  SELF_GUARD_STATE_REMOVED = 3,       // driver removed, or found not installed
  SELF_GUARD_STATE_DISABLED = 4,      // driver installed, protection off
  SELF_GUARD_STATE_REMOVING = 5,      // driver removal under way
  SELF_GUARD_STATE_STOPPING_OLD = 6,  // stopping the earlier program's processes
};

int GetSelfGuardState();
int SetSelfGuardState(int state);

// Protection wanted by the server (initially on).
bool GetSelfGuardSwitch();
bool SetSelfGuardSwitch(bool on);

// A "force_uninstall" command has arrived.
bool GetForceUninstallFlag();
bool SetForceUninstallFlag(bool set);

// Service protection has been switched off once in this process.
bool GetServiceProtectDisabledFlag();
bool SetServiceProtectDisabledFlag(bool set);

// The earlier stand-alone installation has been removed.
bool GetOldSelfGuardRemovedFlag();
bool SetOldSelfGuardRemovedFlag(bool set);

// An installation loaded the driver but did not finish configuring it: its enable failed and
// the driver would not unload. State 4 then stands for a driver without its work mode, keys and
// safe path, not for one whose protection was merely switched off.
bool GetDriverConfigPendingFlag();
bool SetDriverConfigPendingFlag(bool set);

// The server's client configuration has arrived.
bool GetConfigReceivedFlag();
bool SetConfigReceivedFlag(bool set);

// A launch after reboot has been added to the day's total count (once per process).
bool GetTotalLaunchCountedFlag();
bool SetTotalLaunchCountedFlag(bool set);

// "self_guard_mode" of the client configuration: bit 0 holds the self guard back, bit 1
// disables plug-in launch after reboot.
int64_t GetSelfGuardMode();
int64_t SetSelfGuardMode(int64_t mode);
