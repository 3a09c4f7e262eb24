// Threads and timers of the host library on virtual time.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "HostFixture.h"
#include "host/ThreadUtil.h"
#include "host/TimerEvent.h"

namespace hosttest {
namespace {

using qvt::CClock;
using qvt::CClockEvent;

// Runs until released; counts its runs and where they happened.
class Worker : public qvt::CThreadUtil {
 public:
  ~Worker() override {
    release.Set();
    waitForThreadFinish();
  }
  void run() override {
    SetThreadName("orvel-selfguard-worker");
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    threadName = name;
    runThread = std::this_thread::get_id();
    runningInside = IsThreadRunning();
    CClock::SleepMs(sleepMs);
    release.Wait(-1);
    ++runs;
  }
  uint64_t sleepMs = 0;
  CClockEvent release{true, false};
  std::atomic<int> runs{0};
  std::string threadName;
  std::thread::id runThread;
  bool runningInside = false;
};

class HostThreadUtilTest : public HostTest {};

TEST_F(HostThreadUtilTest, LifecycleFromStartToFinishAndAgain) {
  Worker w;
  EXPECT_FALSE(w.IsThreadRunning());
  EXPECT_TRUE(w.waitForThreadFinish());  // nothing started: nothing to wait for

  w.sleepMs = 5000;
  ASSERT_TRUE(w.startThread());
  EXPECT_TRUE(w.IsThreadRunning());
  EXPECT_FALSE(w.startThread());  // one run at a time
  CClock::Advance(6000);          // the worker's sleep is on the clock
  EXPECT_TRUE(w.IsThreadRunning());
  w.release.Set();
  EXPECT_TRUE(w.waitForThreadFinish());
  EXPECT_FALSE(w.IsThreadRunning());
  EXPECT_EQ(w.runs, 1);
  EXPECT_TRUE(w.runningInside);
  EXPECT_NE(w.runThread, std::this_thread::get_id());
  EXPECT_EQ(w.threadName, "orvel-selfguard");  // the first 15 characters

  // A finished thread may be started again.
  w.sleepMs = 0;
  ASSERT_TRUE(w.startThread());
  EXPECT_TRUE(w.waitForThreadFinish());
  EXPECT_EQ(w.runs, 2);
}

TEST_F(HostThreadUtilTest, IsThreadRunningTurnsFalseWhenRunReturns) {
  Worker w;
  w.sleepMs = 1000;
  w.release.Set();
  ASSERT_TRUE(w.startThread());
  CClock::Advance(999);
  EXPECT_TRUE(w.IsThreadRunning());
  CClock::Advance(2);
  CClock::Settle();
  EXPECT_FALSE(w.IsThreadRunning());
  EXPECT_EQ(w.runs, 1);
}

// Records when each callback ran, by timer id.
class Ticker : public qvt::CTimerEvent {
 public:
  void OnTimer(uint64_t id) override {
    std::lock_guard<std::mutex> lk(m);
    ticks.emplace_back(id, CClock::MonoMs());
    threads.push_back(std::this_thread::get_id());
    if (id == killAfterId && ++killCount == killAfter) killResult = killTimer(id);
  }
  std::vector<std::pair<uint64_t, uint64_t>> Ticks() {
    std::lock_guard<std::mutex> lk(m);
    return ticks;
  }
  std::mutex m;
  std::vector<std::pair<uint64_t, uint64_t>> ticks;
  std::vector<std::thread::id> threads;
  uint64_t killAfterId = 0;
  int killAfter = 0;
  int killCount = 0;
  bool killResult = false;
};

constexpr uint64_t kHour = 3600ull * 1000;

class HostTimerEventTest : public HostTest {};

TEST_F(HostTimerEventTest, ADayOfHourlyTimersFiresOnTheGridAtNoRealCost) {
  Ticker t;
  auto realStart = std::chrono::steady_clock::now();
  ASSERT_EQ(t.startTimer(7, kHour), 7u);
  CClock::Advance(24 * kHour);
  CClock::Settle();
  auto realMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - realStart)
                    .count();
  std::vector<std::pair<uint64_t, uint64_t>> ticks = t.Ticks();
  ASSERT_EQ(ticks.size(), 24u);
  for (size_t k = 0; k < ticks.size(); ++k) {
    EXPECT_EQ(ticks[k], std::make_pair(uint64_t{7}, (k + 1) * kHour));
    EXPECT_NE(t.threads[k], std::this_thread::get_id());
  }
  EXPECT_LT(realMs, 20000);  // tells virtual from real hours, nothing finer
}

TEST_F(HostTimerEventTest, TimersOfOneAndSeveralObjectsInterleaveByDeadline) {
  Ticker a, b;
  ASSERT_EQ(a.startTimer(1, 300), 1u);
  ASSERT_EQ(b.startTimer(1, 200), 1u);  // the same id on another object is another timer
  ASSERT_EQ(a.startTimer(2, 600), 2u);
  CClock::Advance(600);
  CClock::Settle();
  EXPECT_EQ(a.Ticks(), (std::vector<std::pair<uint64_t, uint64_t>>{{1, 300}, {1, 600}, {2, 600}}));
  EXPECT_EQ(b.Ticks(), (std::vector<std::pair<uint64_t, uint64_t>>{{1, 200}, {1, 400}, {1, 600}}));

  EXPECT_TRUE(a.killTimer(1));
  EXPECT_FALSE(a.killTimer(1));
  CClock::Advance(600);
  CClock::Settle();
  EXPECT_EQ(a.Ticks().back(), std::make_pair(uint64_t{2}, uint64_t{1200}));
  EXPECT_EQ(a.Ticks().size(), 4u);
}

TEST_F(HostTimerEventTest, StartTimerRefusesBadArguments) {
  Ticker t;
  EXPECT_EQ(t.startTimer(0, 100), 0u);
  EXPECT_EQ(t.startTimer(5, 0), 0u);
  EXPECT_EQ(t.startTimer(5, 100), 5u);
  EXPECT_EQ(t.startTimer(5, 200), 0u);  // in use
  EXPECT_TRUE(t.killTimer(5));
  EXPECT_EQ(t.startTimer(5, 200), 5u);  // free again
}

TEST_F(HostTimerEventTest, KillFromInsideTheCallbackStopsIt) {
  Ticker t;
  t.killAfterId = 3;
  t.killAfter = 3;
  ASSERT_EQ(t.startTimer(3, 1000), 3u);
  ASSERT_EQ(t.startTimer(4, 2500), 4u);
  CClock::Advance(10000);
  CClock::Settle();
  EXPECT_TRUE(t.killResult);
  EXPECT_EQ(t.Ticks(), (std::vector<std::pair<uint64_t, uint64_t>>{
                           {3, 1000}, {3, 2000}, {4, 2500}, {3, 3000}, {4, 5000}, {4, 7500}, {4, 10000}}));
}

TEST_F(HostTimerEventTest, MagicNumbersAreStableNonZeroAndDistinct) {
  EXPECT_EQ(qvt::CTimerEvent::StringToMagicNum("SelfGuardCheck"),
            qvt::CTimerEvent::StringToMagicNum("SelfGuardCheck"));
  EXPECT_NE(qvt::CTimerEvent::StringToMagicNum("SelfGuardCheck"),
            qvt::CTimerEvent::StringToMagicNum("SelfGuardCheck2"));
  EXPECT_EQ(qvt::CTimerEvent::StringToMagicNum(""), 14695981039346656037ull);  // FNV-1a basis
  EXPECT_EQ(qvt::CTimerEvent::StringToMagicNum("a"), 0xaf63dc4c8601ec8cull);
}

// A callback that sleeps on the clock, so that it is still running when the object goes.
struct SlowState {
  CClockEvent entered{true, false};
  std::atomic<bool> returned{false};
  std::atomic<int> calls{0};
};

class SlowTicker : public qvt::CTimerEvent {
 public:
  SlowTicker(SlowState* state, bool deleteSelf) : m_state(state), m_deleteSelf(deleteSelf) {}
  void OnTimer(uint64_t) override {
    // Only locals after the sleep: when the owner deletes us meanwhile, the SlowTicker part is
    // gone already and only the base destructor is still waiting.
    SlowState* state = m_state;
    bool deleteSelf = m_deleteSelf;
    ++state->calls;
    state->entered.Set();
    CClock::SleepMs(500);
    if (deleteSelf) delete this;
    state->returned = true;
  }

 private:
  SlowState* m_state;
  bool m_deleteSelf;
};

TEST_F(HostTimerEventTest, DestructorWaitsForTheRunningCallback) {
  SlowState state;
  auto* t = new SlowTicker(&state, false);
  ASSERT_NE(t->startTimer(1, 1000), 0u);
  ASSERT_TRUE(state.entered.Wait(-1));
  EXPECT_EQ(CClock::MonoMs(), 1000u);
  delete t;  // the callback sleeps until 1500
  EXPECT_TRUE(state.returned);
  EXPECT_EQ(CClock::MonoMs(), 1500u);
  CClock::Advance(5000);
  CClock::Settle();
  EXPECT_EQ(state.calls, 1);
}

TEST_F(HostTimerEventTest, ACallbackMayDeleteItsObject) {
  SlowState state;
  auto* t = new SlowTicker(&state, true);
  ASSERT_NE(t->startTimer(1, 1000), 0u);
  CClock::Advance(5000);
  CClock::Settle();
  EXPECT_TRUE(state.returned);
  EXPECT_EQ(state.calls, 1);
}

}  // namespace
}  // namespace hosttest
