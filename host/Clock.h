// The host library's one clock.
//
// Every wait and every reading of time in the host library (sleeps, timed waits, timers, wall
// time, tick counts, simwin's uptime and file times) goes through this clock. It is real by
// default. In tests and in the simulator it is virtual: virtual time moves only when every
// participating thread is blocked in a clock wait, and then jumps to the earliest deadline.
//
// Participants are the threads the host library starts (SpawnThread) and the thread that
// switched the clock to virtual time (the driver: a test body or the simulator). A participant
// blocked on a CClockMutex or joining a spawned thread counts as waiting, so a thread that
// sleeps while holding a lock never stalls the clock.
//
// Determinism: when everything waits, exactly one waiter is woken, the one with the earliest
// deadline (ties in the order the waits began); the next one is woken when everything waits
// again. Time never goes backwards.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "host/HostApi.h"

namespace qvt {

class CClockEvent;

class QVTUTIL_API CClock {
 public:
  // Switches to virtual time, starting at `startWallMs` (milliseconds since 1970). The calling
  // thread becomes a participant (the driver). Call before any host thread starts.
  static void UseVirtual(int64_t startWallMs);
  static bool IsVirtual();

  // Wall time, milliseconds since 1970 (UTC).
  static int64_t WallMs();
  // Monotonic milliseconds since the clock started (virtual: since UseVirtual).
  static uint64_t MonoMs();

  // Blocks the calling thread for `ms` milliseconds of clock time.
  static void SleepMs(uint64_t ms);

  // Driver operations (virtual time). Advance lets `ms` of virtual time pass, running every
  // deadline that falls inside it. Settle returns once every other participant waits, without
  // moving time. In real time Advance sleeps and Settle returns at once.
  static void Advance(uint64_t ms);
  static void Settle();

  // Starts a thread that participates from the moment this call returns until `body` returns;
  // `finished` (when given) is set once the thread no longer participates.
  static std::thread SpawnThread(std::function<void()> body, CClockEvent* finished = nullptr);
  // Joins a thread started by SpawnThread; the caller counts as waiting meanwhile.
  static void Join(std::thread& thread, CClockEvent& finished);

  // The calling thread takes part in (or leaves) the idle rule.
  static void RegisterThread();
  static void UnregisterThread();
  static bool IsParticipant();

  // Number of participants and how many of them wait now (for tests and diagnostics).
  static int ParticipantCount();
  static int WaitingCount();
};

// A flag that threads wait for on the clock. Manual-reset events stay set until Reset; an
// auto-reset event releases one waiter and clears itself.
class QVTUTIL_API CClockEvent {
 public:
  explicit CClockEvent(bool manualReset = true, bool initiallySet = false);
  ~CClockEvent();
  CClockEvent(const CClockEvent&) = delete;
  CClockEvent& operator=(const CClockEvent&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;
  // Waits until the event is set or `timeoutMs` of clock time has passed (negative: no limit).
  // Returns true when the event was set.
  bool Wait(int64_t timeoutMs = -1);

 public:
  struct Impl;  // opaque; defined with the clock

 private:
  friend class CClock;
  Impl* m_pImpl;
};

// A non-recursive lock whose blocked lockers count as waiting. Handed over in FIFO order.
class QVTUTIL_API CClockMutex {
 public:
  CClockMutex();
  ~CClockMutex();
  CClockMutex(const CClockMutex&) = delete;
  CClockMutex& operator=(const CClockMutex&) = delete;
  void Lock();
  void Unlock();
  bool TryLock();

  struct Impl;  // opaque; defined with the clock

 private:
  Impl* m_pImpl;
};

}  // namespace qvt
