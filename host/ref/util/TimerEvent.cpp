// Periodic timers: one thread for the whole library, callbacks at start + k * period on the host
// clock. The private lock is never held while a callback runs or while the thread waits.
#include "host/TimerEvent.h"

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "host/Clock.h"
#include "host/ref/util/HostCall.h"
#include "host/ref/util/UtilControl.h"

namespace qvt {

namespace {

struct Timer {
  CTimerEvent* owner = nullptr;
  uint64_t id = 0;
  uint64_t period = 0;
  uint64_t start = 0;  // clock ms when started
  uint64_t next = 0;   // clock ms of the next callback
};

struct TimerState {
  std::mutex m;
  std::map<uint64_t, Timer> timers;  // by serial: timers due together fire in start order
  uint64_t nextSerial = 1;

  bool started = false;
  bool stop = false;
  std::thread thread;
  std::thread::id threadId;
  CClockEvent finished{true, false};
  CClockEvent wake{false, false};

  // The callback running now, and the event set when it has returned.
  CTimerEvent* runningOwner = nullptr;
  std::shared_ptr<CClockEvent> runningDone;
};

// Never destroyed: the thread may outlive static destruction.
TimerState& T() {
  static TimerState* s = new TimerState;
  return *s;
}

void TimerThread() {
  TimerState& s = T();
  std::unique_lock<std::mutex> lk(s.m);
  while (!s.stop) {
    auto due = s.timers.end();
    for (auto it = s.timers.begin(); it != s.timers.end(); ++it) {
      if (due == s.timers.end() || it->second.next < due->second.next) due = it;
    }
    if (due == s.timers.end()) {
      lk.unlock();
      s.wake.Wait(-1);
      lk.lock();
      continue;
    }
    uint64_t now = CClock::MonoMs();
    if (due->second.next > now) {
      int64_t delay = static_cast<int64_t>(due->second.next - now);
      lk.unlock();
      s.wake.Wait(delay);
      lk.lock();
      continue;
    }
    Timer& t = due->second;
    CTimerEvent* owner = t.owner;
    uint64_t id = t.id;
    // Stay on the start + k * period grid; ticks missed while a callback overran are skipped.
    t.next += t.period;
    if (t.next <= now) t.next = now + t.period - (now - t.start) % t.period;
    auto done = std::make_shared<CClockEvent>(true, false);
    s.runningOwner = owner;
    s.runningDone = done;
    lk.unlock();
    owner->OnTimer(id);
    lk.lock();
    s.runningOwner = nullptr;
    s.runningDone.reset();
    lk.unlock();
    done->Set();
    lk.lock();
  }
}

}  // namespace

CTimerEvent::CTimerEvent() {}

CTimerEvent::~CTimerEvent() {
  TimerState& s = T();
  std::shared_ptr<CClockEvent> running;
  {
    std::lock_guard<std::mutex> lk(s.m);
    for (auto it = s.timers.begin(); it != s.timers.end();) {
      it = it->second.owner == this ? s.timers.erase(it) : std::next(it);
    }
    // A callback of ours that runs now must return before the object goes, unless it is the
    // one deleting us.
    if (s.runningOwner == this && std::this_thread::get_id() != s.threadId) {
      running = s.runningDone;
    }
  }
  if (running) running->Wait(-1);
}

uint64_t CTimerEvent::StringToMagicNum(const std::string& name) {
  // FNV-1a, 64 bits.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h == 0 ? 1 : h;  // 0 is no timer id
}

// The host's own timers (simulated programs' ends) start here, past the host call that a test
// may make fail.
static uint64_t StartTimerOf(CTimerEvent* owner, uint64_t id, uint64_t periodMs) {
  if (id == 0 || periodMs == 0) return 0;
  TimerState& s = T();
  {
    std::lock_guard<std::mutex> lk(s.m);
    for (const auto& entry : s.timers) {
      if (entry.second.owner == owner && entry.second.id == id) return 0;
    }
    Timer t;
    t.owner = owner;
    t.id = id;
    t.period = periodMs;
    t.start = CClock::MonoMs();
    t.next = t.start + periodMs;
    s.timers[s.nextSerial++] = t;
    if (!s.started) {
      s.started = true;
      s.stop = false;
      s.finished.Reset();
      s.thread = CClock::SpawnThread(TimerThread, &s.finished);
      s.threadId = s.thread.get_id();
    }
  }
  s.wake.Set();
  return id;
}

uint64_t CTimerEvent::startTimer(uint64_t id, uint64_t periodMs) {
  qvtref::HostCall call("startTimer", [&] { return qvtref::CallArgs{{"period", std::to_string(periodMs)}}; });
  if (call.Faulted()) return 0;
  const uint64_t started = StartTimerOf(this, id, periodMs);
  if (started == 0) {
    call.Fail(ERROR_INVALID_PARAMETER);
    return 0;
  }
  call.Ok();
  return started;
}

bool CTimerEvent::killTimer(uint64_t id) {
  TimerState& s = T();
  bool found = false;
  {
    std::lock_guard<std::mutex> lk(s.m);
    for (auto it = s.timers.begin(); it != s.timers.end(); ++it) {
      if (it->second.owner == this && it->second.id == id) {
        s.timers.erase(it);
        found = true;
        break;
      }
    }
  }
  // The thread may be waiting for this timer's deadline: let it pick the next one.
  if (found) s.wake.Set();
  return found;
}

}  // namespace qvt

namespace qvtref {

uint64_t StartHostTimer(qvt::CTimerEvent* owner, uint64_t id, uint64_t periodMs) {
  return qvt::StartTimerOf(owner, id, periodMs);
}

void StopTimerThread() {
  qvt::TimerState& s = qvt::T();
  {
    std::lock_guard<std::mutex> lk(s.m);
    if (!s.started) return;
    s.stop = true;
  }
  s.wake.Set();
  qvt::CClock::Join(s.thread, s.finished);
  std::lock_guard<std::mutex> lk(s.m);
  s.started = false;
  s.stop = false;
  s.threadId = std::thread::id();
}

}  // namespace qvtref
