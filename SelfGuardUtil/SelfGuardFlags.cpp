#include "SelfGuardUtil/SelfGuardFlags.h"

#include <atomic>

#include "platform/Turn.h"

namespace {
std::atomic<int> g_nSelfGuardState{SELF_GUARD_STATE_INIT};
std::atomic<int> g_nSelfGuardSwitch{1};
std::atomic<int> g_nForceUninstall{0};
std::atomic<int> g_nServiceProtectDisabled{0};
std::atomic<int> g_nOldSelfGuardRemoved{0};
std::atomic<int> g_nDriverConfigPending{0};
std::atomic<int> g_nConfigReceived{0};
std::atomic<int> g_nTotalLaunchCounted{0};
std::atomic<int64_t> g_nSelfGuardMode{0};

bool Exchange(std::atomic<int>& flag, bool set) { return flag.exchange(set ? 1 : 0) != 0; }
}  // namespace

SG_TURN int GetSelfGuardState() { return g_nSelfGuardState.load(); }
int SetSelfGuardState(int state) { return g_nSelfGuardState.exchange(state); }

bool GetSelfGuardSwitch() { return g_nSelfGuardSwitch.load() != 0; }
bool SetSelfGuardSwitch(bool on) { return Exchange(g_nSelfGuardSwitch, on); }

bool GetForceUninstallFlag() { return g_nForceUninstall.load() != 0; }
bool SetForceUninstallFlag(bool set) { return Exchange(g_nForceUninstall, set); }

bool GetServiceProtectDisabledFlag() { return g_nServiceProtectDisabled.load() != 0; }
bool SetServiceProtectDisabledFlag(bool set) { return Exchange(g_nServiceProtectDisabled, set); }

bool GetOldSelfGuardRemovedFlag() { return g_nOldSelfGuardRemoved.load() != 0; }
bool SetOldSelfGuardRemovedFlag(bool set) { return Exchange(g_nOldSelfGuardRemoved, set); }

bool GetDriverConfigPendingFlag() { return g_nDriverConfigPending.load() != 0; }
bool SetDriverConfigPendingFlag(bool set) { return Exchange(g_nDriverConfigPending, set); }

bool GetConfigReceivedFlag() { return g_nConfigReceived.load() != 0; }
bool SetConfigReceivedFlag(bool set) { return Exchange(g_nConfigReceived, set); }

bool GetTotalLaunchCountedFlag() { return g_nTotalLaunchCounted.load() != 0; }
bool SetTotalLaunchCountedFlag(bool set) { return Exchange(g_nTotalLaunchCounted, set); }

SG_TURN int64_t GetSelfGuardMode() { return g_nSelfGuardMode.load(); }
int64_t SetSelfGuardMode(int64_t mode) { return g_nSelfGuardMode.exchange(mode); }
