// What the flows of the sweep share: the machine they start from, running a step on virtual
// time with a bound, the task answers, and the invariants. Used in the sweep's child processes.
#pragma once

#include <json/json.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SelfGuardUtil/LockFile.h"
#include "SelfGuardUtil/SelfGuardFlags.h"
#include "host/Clock.h"
#include "host/ref/HostControl.h"
#include "kernel/SecGuardFilterUser.h"
#include "module/ModuleSelfGuard.h"
#include "platform/simwin/SimServices.h"
#include "platform/simwin/SimWin.h"
#include "platform/win32.h"
#include "runtime/SelfGuardWorker.h"
#include "tests/faults/FaultSweep.h"

namespace faultsweep {

constexpr char kShipped[] = "C:/Program Files/Orvel/bin/KyrSecGuard64_10.sys";
constexpr char kHostProgram[] = "C:/Program Files/Orvel/bin/Brevant.exe";
constexpr char kSgDir[] = "C:/Program Files/Orvel/KyrSecGuard";
constexpr char kInstalled[] = "C:/Program Files/Orvel/KyrSecGuard/KyrSecGuard64_10.sys";
constexpr char kOwnerFile[] = "C:/Program Files/Orvel/KyrSecGuard/driver_owner.txt";
constexpr char kOldProgram[] = "C:/Program Files/Orvel/KyrSecGuard/KyrSecGuard.exe";
constexpr char kLock[] = "C:/ProgramData/Orvel/secguard.lock";
constexpr char kClient[] = "C:/Program Files/Orvel/client";

inline void WriteFile(const std::string& windowsPath, const std::string& content) {
  const std::string host = simwin::HostPath(windowsPath);
  std::filesystem::create_directories(std::filesystem::path(host).parent_path());
  std::ofstream(host, std::ios::binary | std::ios::trunc) << content;
}

// The agent as installed: the host program, the shipped driver, the global configuration folder.
inline void AgentInstalled() {
  WriteFile(kShipped, "driver-v1");
  WriteFile(kHostProgram, "host-program");
  WriteFile("C:/ProgramData/Orvel/placeholder", "");
}

inline CModuleSelfGuard* Module() { return CSingleton<CModuleSelfGuard>::GetInstance(); }
inline CSelfGuardWorker* Worker() { return CSingleton<CSelfGuardWorker>::GetInstance(); }

// Runs `body` on a host thread and lets virtual time pass until it ends, at most `limitMs`.
// A step that does not end is a hang: reported, and the child ends there.
inline void OnHostThread(const std::string& what, std::function<void()> body, uint64_t limitMs) {
  qvt::CClockEvent finished;
  std::thread t = qvt::CClock::SpawnThread(std::move(body), &finished);
  hostref::Settle();
  for (uint64_t passed = 0; !finished.IsSet() && passed < limitMs; passed += 1000) {
    qvt::CClock::Advance(1000);
    hostref::Settle();
  }
  if (!finished.IsSet()) {
    Fail(what + " hangs: not ended after " + std::to_string(limitMs) + " ms of virtual time");
    std::fflush(nullptr);
    _exit(0);
  }
  qvt::CClock::Join(t, finished);
}

// Lets the started module run for `ms` of virtual time, in one-second steps.
inline void RunFor(uint64_t ms) {
  for (uint64_t passed = 0; passed < ms; passed += 1000) {
    qvt::CClock::Advance(1000);
    hostref::Settle();
  }
}

// The answers sent for task `id`, as their positive codes.
inline std::vector<int> Answers(const std::string& id) {
  std::vector<int> codes;
  for (const hostref::SentMessage& m : hostref::SentMessagesOf("T_MSG_PLUGIN_RTAP_RSP_KYRSECGUARD")) {
    Json::Value v;
    if (!Json::Reader().parse(m.content, v) || v["task_id"].asString() != id) continue;
    codes.push_back(-v["check_msg"][0]["execinfo"][0]["errCode"].asInt());
  }
  return codes;
}

// Codes of the installation, the removal and the worker.
inline const std::set<int>& TaskCodes() {
  static const std::set<int> codes = {0,   2,   3,   4,   6,   7,   8,   9,   101, 105, 106, 110, 111, 112,
                                      113, 114, 116, 117, 118, 120, 121, 122, 123, 125, 126, 129, 130, 134};
  return codes;
}
inline const std::set<int>& RemovalCodes() {
  static const std::set<int> codes = {0, 3, 6, 9, 110, 111, 112, 114, 116, 117, 129};
  return codes;
}

// Every accepted task is answered exactly once with a code of the tables; returns the code (-1
// when no answer reached the server). `mayBeLost`: the host failed to send this task's answer.
inline int CheckAnswered(const std::string& id, bool mayBeLost = false) {
  std::vector<int> codes = Answers(id);
  if (mayBeLost && codes.empty()) return -1;
  SWEEP_CHECK(codes.size() == 1, "task " + id + " answered " + std::to_string(codes.size()) + " times");
  if (codes.empty()) return -1;
  SWEEP_CHECK(TaskCodes().count(codes[0]) == 1, "task " + id + " answered with code " + std::to_string(codes[0]) +
                                                    ", not one of the tables");
  return codes[0];
}

// A task run by the worker on a host thread, as the main loop runs it; returns its answer.
inline int RunTask(const std::string& cmd, const std::string& id) {
  OnHostThread(
      cmd,
      [cmd, id] {
        Worker()->AddTask(SelfGuardTask{id, "1", cmd});
        Worker()->DoTasks(nullptr);
      },
      30 * 60 * 1000);
  return CheckAnswered(id);
}

inline void CheckLockFree(const std::string& when) {
  CLockFile probe;
  probe.SetPath(kLock);
  SWEEP_CHECK(probe.Lock(), "the lock file is held " + when);
  probe.Unlock();
}

// A request of the channel reaches the driver (a query, which changes nothing).
inline bool ChannelOpen() {
  CSecGuardFilterUser* pChannel = CSingleton<CSecGuardFilterUser>::GetInstance();
  DWORD value = 0;
  return pChannel != nullptr && pChannel->QueryDriverValue(&value);
}

// A process of the earlier stand-alone self-guard program runs: one named as the removal
// looks for it, wherever it lies.
inline bool OldProgramRuns() {
  const std::string name = "/kyrsecguard.exe";
  for (const simwin::Process& p : simwin::Processes()) {
    std::string path = p.path;
    for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (path.size() >= name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0) return true;
  }
  return false;
}

// The self-guard state agrees with the machine, and no handle is open but the driver's device
// handle where the channel holds it (plus `otherHandles` the flow keeps on purpose).
inline void CheckStateAgrees(const std::string& when, size_t otherHandles = 0) {
  const int state = GetSelfGuardState();
  const simwin::DriverState d = simwin::Driver();
  const std::string at = " (" + when + ", state " + std::to_string(state) + ")";
  if (state == SELF_GUARD_STATE_NORMAL) {
    SWEEP_CHECK(d.loaded, "state 0 but the driver is not loaded" + at);
    SWEEP_CHECK(d.protect, "state 0 but the driver's protection is off" + at);
    SWEEP_CHECK(!d.safePaths.empty() && d.serviceProtect != GetServiceProtectDisabledFlag(),
                "state 0 but the driver is not configured" + at);
    SWEEP_CHECK(d.registryPaths.size() >= 12, "state 0 but the driver lacks protected registry keys" + at);
    SWEEP_CHECK(ChannelOpen(), "state 0 but the driver channel is closed" + at);
  } else if (state == SELF_GUARD_STATE_DISABLED) {
    SWEEP_CHECK(d.loaded, "state 4 but the driver is not loaded" + at);
    SWEEP_CHECK(ChannelOpen(), "state 4 but the driver channel is closed" + at);
  } else if (state == SELF_GUARD_STATE_REMOVED) {
    SWEEP_CHECK(!d.loaded, "state 3 but the driver is loaded" + at);
  } else if (state == SELF_GUARD_STATE_OLD_STOPPED) {
    // Whether the driver runs, and whether a failed forced removal left its channel open, state
    // 1 does not say; state 2 says nothing at all.
    SWEEP_CHECK(!OldProgramRuns(), "state 1 but the earlier self-guard program runs" + at);
  } else if (state == SELF_GUARD_STATE_REMOVING) {
    // Once a flow has ended, no removal is under way: one left half-way has not removed the driver.
    SWEEP_CHECK(d.loaded, "state 5 but the driver is not loaded" + at);
  } else if (state == SELF_GUARD_STATE_STOPPING_OLD) {
    SWEEP_CHECK(OldProgramRuns(), "state 6 but the earlier self-guard program no longer runs" + at);
  }
  const size_t expected = otherHandles + (ChannelOpen() ? 1 : 0);
  SWEEP_CHECK(simwin::OpenHandleCount() == expected,
              std::to_string(simwin::OpenHandleCount()) + " handles open, " + std::to_string(expected) +
                  " expected" + at);
}

}  // namespace faultsweep
