// The host clock: real or virtual time, and the waits built on it.
//
// Every wait of a participant goes through Block(). All bookkeeping sits under one mutex, and a
// waiter is counted as running again by whoever wakes it, in the same critical section. So the
// count of running participants is exact at every moment, and virtual time cannot jump while a
// woken thread has not yet got going.
//
// The woken thread is notified only after the mutex is released (Section), so that it does not
// wake up just to block on the mutex its waker still holds. A waiter may be gone by then, so the
// notification goes to its thread's parker, which outlives every wait: parkers are never freed,
// and one whose thread has ended is handed to the next new thread. A notification that arrives
// late, at a later wait of the thread, is a spurious wake-up, which every wait loop absorbs.
//
// On Linux a parker is a futex word rather than a condition variable. A condition wait takes
// its mutex back marked contended, so the unlock that follows always enters the kernel to wake
// nobody; the idle module's main thread would pay that system call every two seconds. The futex
// is waited on with the clock's mutex released, and the mutex is then taken back as any other
// locker takes it. There the mutex is a futex word too (FutexLock), and the futex calls are made
// directly: the C library's lock, unlock and system call functions would be code pages of their
// own that the idle turn touches after its sleep.
#include "host/Clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <vector>

#if defined(__linux__)
#include <linux/futex.h>

#include "platform/FutexLock.h"
#include "platform/RawSyscall.h"

#include <cerrno>
#include <ctime>
#endif

#include "platform/Turn.h"

namespace qvt {

namespace {

#if defined(__linux__)
using ClockLock = FutexLock;
#else
using ClockLock = std::mutex;
#endif

using Steady = std::chrono::steady_clock;
constexpr uint64_t kNoDeadline = std::numeric_limits<uint64_t>::max();

struct Waiter;

}  // namespace

struct CClockEvent::Impl {
  bool manualReset = true;
  bool set = false;
  std::vector<Waiter*> waiters;
};

// An uncontended lock and unlock change `state` alone and leave the clock's mutex be: a host
// mutex is taken on every turn of the module's loop. Everything else happens under the clock's
// mutex: a locker that finds the lock held marks it contended and queues itself in one critical
// section, so an unlocker that finds it contended finds the queue filled once it holds the
// clock's mutex.
struct CClockMutex::Impl {
  static constexpr int kFree = 0;
  static constexpr int kHeld = 1;
  static constexpr int kContended = 2;  // held, and lockers queued
  std::atomic<int> state{kFree};
  std::deque<Waiter*> queue;
};

namespace {

// Where a thread sleeps while it waits on the clock.
struct Parker {
#if defined(__linux__)
  // Moved on by every notification. The thread reads it under the clock's mutex before it
  // sleeps, so a notification sent after the mutex is released keeps it from sleeping.
  std::atomic<uint32_t> word{0};
#else
  std::condition_variable cv;
#endif
};

// The steady clock's time. On Linux it is CLOCK_MONOTONIC, read here without the library's
// wrapper: the idle module's main thread takes it once a turn, and the wrapper and its way to
// clock_gettime are pages of memory that turn would touch for nothing else.
SG_TURN Steady::time_point SteadyNow() {
#if defined(__linux__)
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Steady::time_point(std::chrono::duration_cast<Steady::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
#else
  return Steady::now();
#endif
}

// Sleeps on `p` until it is notified, `deadline` (when given) passes or the sleep is cut short
// for nothing; `lk` is held on entry and on return. True when the deadline has passed.
SG_TURN bool Park(Parker* p, std::unique_lock<ClockLock>& lk, const Steady::time_point* deadline) {
#if defined(__linux__)
  const uint32_t seen = p->word.load(std::memory_order_relaxed);
  struct timespec at {};
  if (deadline != nullptr) {
    // An absolute time on CLOCK_MONOTONIC, the steady clock's.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    at.tv_sec = static_cast<time_t>(ns / 1000000000);
    at.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  lk.unlock();
  const long rc = rawsys::Call(SYS_futex, reinterpret_cast<long>(&p->word),
                               FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, static_cast<long>(seen),
                               reinterpret_cast<long>(deadline != nullptr ? &at : nullptr), 0,
                               static_cast<long>(FUTEX_BITSET_MATCH_ANY));
  // The kernel answers ETIMEDOUT only once the monotonic clock has reached the deadline.
  const bool timedOut = rc == -ETIMEDOUT;
  lk.lock();
  return timedOut;
#else
  if (deadline == nullptr) {
    p->cv.wait(lk);
    return false;
  }
  return p->cv.wait_until(lk, *deadline) == std::cv_status::timeout && Steady::now() >= *deadline;
#endif
}

// Called without the clock's mutex.
SG_TURN void Unpark(Parker* p) {
#if defined(__linux__)
  p->word.fetch_add(1, std::memory_order_relaxed);
  rawsys::Call(SYS_futex, reinterpret_cast<long>(&p->word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1);
#else
  p->cv.notify_one();
#endif
}

struct Waiter {
  Parker* parker = nullptr;
  bool woken = false;
  bool signalled = false;
  bool participant = false;  // counted in State::waiting while blocked
  uint64_t deadline = kNoDeadline;  // virtual milliseconds
  bool timed = false;  // in State::timed: a virtual deadline
  Steady::time_point realDeadline;
  uint64_t seq = 0;
  CClockEvent::Impl* event = nullptr;
  bool settle = false;
};

struct ByDeadline {
  bool operator()(const Waiter* a, const Waiter* b) const {
    if (a->deadline != b->deadline) return a->deadline < b->deadline;
    return a->seq < b->seq;
  }
};

struct State {
  ClockLock m;
  bool isVirtual = false;
  int64_t virtualStartWallMs = 0;
  uint64_t now = 0;  // virtual milliseconds since UseVirtual
  int participants = 0;
  int waiting = 0;
  uint64_t nextSeq = 1;
  std::set<Waiter*, ByDeadline> timed;
  std::vector<Waiter*> settlers;
  Steady::time_point realStart = Steady::now();
  bool reportedStall = false;
  std::vector<Parker*> toNotify;  // woken under the mutex, notified once it is released
  std::vector<Parker*> freeParkers;
};

// Never destroyed: threads may still wait on it while the process exits.
SG_TURN State& S() {
  static State* s = new State;
  return *s;
}

thread_local bool t_participant = false;

// The calling thread's parker, given back for reuse when the thread ends.
struct ParkerSlot {
  Parker* parker = nullptr;
  ~ParkerSlot();
};
thread_local ParkerSlot t_parker;

ParkerSlot::~ParkerSlot() {
  if (parker == nullptr) return;
#if defined(_WIN32)
  // With mingw's posix threads, a parker taken over from a thread that has ended waits no more:
  // its condition variable returns at once, so the new thread spins in Block and never lets time
  // move (seen under Wine when the module is stopped and started again in one process). Each
  // ended thread keeps its parker instead; a waker may still be about to notify it, so it is not
  // freed either.
  return;
#endif
  State& s = S();
  std::lock_guard<ClockLock> lk(s.m);
  s.freeParkers.push_back(parker);
}

// Called with the mutex held.
SG_TURN Parker* ThisParker(State& s) {
  if (t_parker.parker == nullptr) {
    if (!s.freeParkers.empty()) {
      t_parker.parker = s.freeParkers.back();
      s.freeParkers.pop_back();
    } else {
      t_parker.parker = new Parker;
    }
  }
  return t_parker.parker;
}

// Sends the notifications gathered so far; `lk` is held on entry and on return.
SG_TURN void Notify(State& s, std::unique_lock<ClockLock>& lk) {
  if (s.toNotify.empty()) return;
  thread_local std::vector<Parker*> batch;
  batch.swap(s.toNotify);
  lk.unlock();
  for (Parker* p : batch) Unpark(p);
  batch.clear();
  lk.lock();
}

// The mutex for the length of a block; the notifications of the wake-ups made in it are sent
// after it is released.
class Section {
 public:
  explicit Section(State& s) : s_(s), lk_(s.m) {}
  ~Section() {
    if (s_.toNotify.empty()) return;
    Notify(s_, lk_);
  }
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;
  std::unique_lock<ClockLock>& lock() { return lk_; }

 private:
  State& s_;
  std::unique_lock<ClockLock> lk_;
};

SG_TURN void Wake(State& s, Waiter* w, bool signalled) {
  if (w->woken) return;
  w->woken = true;
  w->signalled = signalled;
  if (w->timed) s.timed.erase(w);
  if (w->event != nullptr) {
    auto& list = w->event->waiters;
    list.erase(std::remove(list.begin(), list.end(), w), list.end());
  }
  if (w->settle) {
    s.settlers.erase(std::remove(s.settlers.begin(), s.settlers.end(), w), s.settlers.end());
  }
  if (w->participant) {
    w->participant = false;
    --s.waiting;
  }
  // A thread that wakes itself (the only one running when time moves) is not asleep.
  if (w->parker != nullptr && w->parker != t_parker.parker) s.toNotify.push_back(w->parker);
}

// When every participant waits, wakes exactly one waiter: one whose deadline has come, else a
// settling driver, else time jumps to the earliest deadline.
SG_TURN void MaybeAdvance(State& s) {
  if (!s.isVirtual) return;
  while (s.participants - s.waiting <= 0) {
    if (!s.timed.empty() && (*s.timed.begin())->deadline <= s.now) {
      Wake(s, *s.timed.begin(), false);
      continue;
    }
    if (!s.settlers.empty()) {
      Wake(s, s.settlers.front(), true);
      continue;
    }
    if (!s.timed.empty()) {
      s.now = std::max(s.now, (*s.timed.begin())->deadline);
      continue;
    }
    if (!s.reportedStall && s.participants > 0) {
      s.reportedStall = true;
      std::fprintf(stderr, "qvt clock: every thread waits and none has a deadline\n");
    }
    return;
  }
}

// Blocks the calling thread on `w` until someone (or its deadline) wakes it.
SG_TURN void Block(State& s, std::unique_lock<ClockLock>& lk, Waiter& w) {
  w.parker = ThisParker(s);
  w.seq = s.nextSeq++;
  if (t_participant) {
    w.participant = true;
    ++s.waiting;
  }
  // Real deadlines are kept by the wait itself; only virtual ones are ordered for time to jump.
  if (w.deadline != kNoDeadline && s.isVirtual) {
    w.timed = true;
    s.timed.insert(&w);
  }
  MaybeAdvance(s);
  while (!w.woken) {
    // Whoever this thread woke must hear of it before this thread sleeps.
    Notify(s, lk);
    if (w.woken) break;
    if (!s.isVirtual && w.deadline != kNoDeadline) {
      if (Park(w.parker, lk, &w.realDeadline) && !w.woken) Wake(s, &w, false);
    } else {
      Park(w.parker, lk, nullptr);
    }
  }
}

SG_TURN void SetDeadline(State& s, Waiter& w, uint64_t ms) {
  if (s.isVirtual) {
    w.deadline = (ms >= kNoDeadline - s.now) ? kNoDeadline - 1 : s.now + ms;
  } else {
    w.deadline = 1;  // any finite value marks a timed wait
    w.realDeadline = SteadyNow() + std::chrono::milliseconds(ms);
  }
}

void Unregister(State& s) {
  if (!t_participant) return;
  t_participant = false;
  --s.participants;
  MaybeAdvance(s);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void CClock::UseVirtual(int64_t startWallMs) {
  State& s = S();
  Section lk(s);
  s.isVirtual = true;
  s.virtualStartWallMs = startWallMs;
  s.now = 0;
  if (!t_participant) {
    t_participant = true;
    ++s.participants;
  }
}

bool CClock::IsVirtual() {
  State& s = S();
  Section lk(s);
  return s.isVirtual;
}

int64_t CClock::WallMs() {
  State& s = S();
  Section lk(s);
  if (s.isVirtual) return s.virtualStartWallMs + static_cast<int64_t>(s.now);
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

uint64_t CClock::MonoMs() {
  State& s = S();
  Section lk(s);
  if (s.isVirtual) return s.now;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - s.realStart).count());
}

void CClock::SleepMs(uint64_t ms) {
  State& s = S();
  Section lk(s);
  Waiter w;
  SetDeadline(s, w, ms);
  Block(s, lk.lock(), w);
}

void CClock::Advance(uint64_t ms) { SleepMs(ms); }

void CClock::Settle() {
  State& s = S();
  Section lk(s);
  if (!s.isVirtual) return;
  Waiter w;
  w.settle = true;
  s.settlers.push_back(&w);
  Block(s, lk.lock(), w);
}

std::thread CClock::SpawnThread(std::function<void()> body, CClockEvent* finished) {
  State& s = S();
  {
    // The slot is taken before the thread exists, so time cannot move before it starts.
    Section lk(s);
    ++s.participants;
  }
  auto run = [body = std::move(body), finished]() {
    t_participant = true;
    body();
    State& st = S();
    Section lk(st);
    // Joiners are woken before this thread leaves, so that the count never shows everyone
    // waiting in between.
    if (finished != nullptr) {
      CClockEvent::Impl* e = finished->m_pImpl;
      e->set = true;
      while (!e->waiters.empty()) Wake(st, e->waiters.front(), true);
    }
    Unregister(st);
  };
  try {
    return std::thread(std::move(run));
  } catch (...) {
    Section lk(s);
    --s.participants;
    MaybeAdvance(s);
    throw;
  }
}

void CClock::Join(std::thread& thread, CClockEvent& finished) {
  finished.Wait(-1);
  if (thread.joinable()) thread.join();
}

void CClock::RegisterThread() {
  State& s = S();
  Section lk(s);
  if (t_participant) return;
  t_participant = true;
  ++s.participants;
}

void CClock::UnregisterThread() {
  State& s = S();
  Section lk(s);
  Unregister(s);
}

bool CClock::IsParticipant() { return t_participant; }

int CClock::ParticipantCount() {
  State& s = S();
  Section lk(s);
  return s.participants;
}

int CClock::WaitingCount() {
  State& s = S();
  Section lk(s);
  return s.waiting;
}

// ---------------------------------------------------------------------------------------------

CClockEvent::CClockEvent(bool manualReset, bool initiallySet) : m_pImpl(new Impl) {
  m_pImpl->manualReset = manualReset;
  m_pImpl->set = initiallySet;
}

CClockEvent::~CClockEvent() {
  {
    State& s = S();
    Section lk(s);
    // A waiter still here would wait for ever on a dead event: release it.
    while (!m_pImpl->waiters.empty()) Wake(s, m_pImpl->waiters.front(), false);
  }
  delete m_pImpl;
}

SG_TURN void CClockEvent::Set() {
  State& s = S();
  Section lk(s);
  if (m_pImpl->manualReset) {
    m_pImpl->set = true;
    while (!m_pImpl->waiters.empty()) Wake(s, m_pImpl->waiters.front(), true);
  } else if (!m_pImpl->waiters.empty()) {
    Wake(s, m_pImpl->waiters.front(), true);
  } else {
    m_pImpl->set = true;
  }
}

SG_TURN void CClockEvent::Reset() {
  State& s = S();
  Section lk(s);
  m_pImpl->set = false;
}

bool CClockEvent::IsSet() const {
  State& s = S();
  Section lk(s);
  return m_pImpl->set;
}

SG_TURN bool CClockEvent::Wait(int64_t timeoutMs) {
  State& s = S();
  Section lk(s);
  if (m_pImpl->set) {
    if (!m_pImpl->manualReset) m_pImpl->set = false;
    return true;
  }
  if (timeoutMs == 0) return false;
  Waiter w;
  w.event = m_pImpl;
  m_pImpl->waiters.push_back(&w);
  if (timeoutMs > 0) SetDeadline(s, w, static_cast<uint64_t>(timeoutMs));
  Block(s, lk.lock(), w);
  return w.signalled;
}

// ---------------------------------------------------------------------------------------------

CClockMutex::CClockMutex() : m_pImpl(new Impl) {}

CClockMutex::~CClockMutex() { delete m_pImpl; }

SG_TURN void CClockMutex::Lock() {
  if (TryLock()) return;
  State& s = S();
  Section lk(s);
  std::atomic<int>& state = m_pImpl->state;
  for (;;) {
    int seen = state.load(std::memory_order_relaxed);
    if (seen == Impl::kFree) {
      if (state.compare_exchange_weak(seen, Impl::kHeld, std::memory_order_acquire)) return;
      continue;
    }
    if (seen == Impl::kHeld &&
        !state.compare_exchange_weak(seen, Impl::kContended, std::memory_order_relaxed)) {
      continue;
    }
    break;
  }
  Waiter w;
  m_pImpl->queue.push_back(&w);
  Block(s, lk.lock(), w);  // woken by Unlock, which hands the lock over
}

SG_TURN void CClockMutex::Unlock() {
  int held = Impl::kHeld;
  if (m_pImpl->state.compare_exchange_strong(held, Impl::kFree, std::memory_order_release)) return;
  State& s = S();
  Section lk(s);
  Waiter* next = m_pImpl->queue.front();
  m_pImpl->queue.pop_front();
  // The lock goes to the next locker as it is; contended still while others wait behind it.
  if (m_pImpl->queue.empty()) m_pImpl->state.store(Impl::kHeld, std::memory_order_relaxed);
  Wake(s, next, true);
}

SG_TURN bool CClockMutex::TryLock() {
  int free = Impl::kFree;
  return m_pImpl->state.compare_exchange_strong(free, Impl::kHeld, std::memory_order_acquire);
}

}  // namespace qvt
