// The virtual clock: time moves only when every participant waits, and then to the earliest
// deadline, one waiter at a time.
#include "host/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

namespace {

using qvt::CClock;
using qvt::CClockEvent;
using qvt::CClockMutex;

constexpr int64_t kStartWall = 1764576000000;  // 2025-12-01T08:00:00Z

class VirtualClockTest : public ::testing::Test {
 protected:
  void SetUp() override { CClock::UseVirtual(kStartWall); }

  // Records "name@ms" lines from any thread.
  void Note(const std::string& what) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_notes.push_back(what + "@" + std::to_string(CClock::MonoMs()));
  }
  std::vector<std::string> Notes() {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_notes;
  }

  std::mutex m_mutex;
  std::vector<std::string> m_notes;
};

TEST_F(VirtualClockTest, SleepersWakeInDeadlineOrderAtTheirDeadlines) {
  CClockEvent doneA, doneB;
  std::thread a = CClock::SpawnThread([&] { CClock::SleepMs(3000); Note("a"); }, &doneA);
  std::thread b = CClock::SpawnThread([&] { CClock::SleepMs(1000); Note("b"); CClock::SleepMs(1000); Note("b2"); }, &doneB);
  CClock::Join(a, doneA);
  CClock::Join(b, doneB);
  EXPECT_EQ(Notes(), (std::vector<std::string>{"b@1000", "b2@2000", "a@3000"}));
  EXPECT_EQ(CClock::MonoMs(), 3000u);
  EXPECT_EQ(CClock::WallMs(), kStartWall + 3000);
}

TEST_F(VirtualClockTest, TwelveHoursPassInMillisecondsOfRealTime) {
  auto realStart = std::chrono::steady_clock::now();
  CClockEvent done;
  std::thread t = CClock::SpawnThread([&] { CClock::SleepMs(12ull * 3600 * 1000); Note("woke"); }, &done);
  CClock::Join(t, done);
  auto realMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - realStart).count();
  EXPECT_EQ(Notes(), std::vector<std::string>{"woke@43200000"});
  EXPECT_LT(realMs, 60000);  // a real sleep would take 12 hours; this only tells the two apart
}

TEST_F(VirtualClockTest, WaiterWokenByAnotherThreadBeforeItsDeadline) {
  CClockEvent stop;
  CClockEvent done;
  bool signalled = false;
  std::thread t = CClock::SpawnThread([&] { signalled = stop.Wait(12ull * 3600 * 1000); Note("woke"); }, &done);
  CClock::Advance(5000);
  stop.Set();
  CClock::Join(t, done);
  EXPECT_TRUE(signalled);
  EXPECT_EQ(Notes(), std::vector<std::string>{"woke@5000"});
}

TEST_F(VirtualClockTest, TimedWaitWithoutSignalTimesOut) {
  CClockEvent never;
  EXPECT_FALSE(never.Wait(250));
  EXPECT_EQ(CClock::MonoMs(), 250u);
  EXPECT_FALSE(never.Wait(0));  // a zero wait only looks
  EXPECT_EQ(CClock::MonoMs(), 250u);
}

TEST_F(VirtualClockTest, AutoResetEventReleasesOneWaiterPerSet) {
  CClockEvent ev(false);
  std::atomic<int> released{0};
  CClockEvent d1, d2;
  std::thread t1 = CClock::SpawnThread([&] { if (ev.Wait(10000)) ++released; }, &d1);
  std::thread t2 = CClock::SpawnThread([&] { if (ev.Wait(10000)) ++released; }, &d2);
  CClock::Settle();
  ev.Set();
  CClock::Settle();
  EXPECT_EQ(released.load(), 1);
  EXPECT_FALSE(ev.IsSet());
  CClock::Join(t1, d1);
  CClock::Join(t2, d2);
  EXPECT_EQ(released.load(), 1);
  EXPECT_EQ(CClock::MonoMs(), 10000u);
}

TEST_F(VirtualClockTest, SettleRunsOtherThreadsWithoutMovingTime) {
  std::atomic<int> steps{0};
  CClockEvent go, done;
  std::thread t = CClock::SpawnThread([&] {
    go.Wait(-1);
    ++steps;
    CClock::SleepMs(60000);
    ++steps;
  }, &done);
  go.Set();
  CClock::Settle();
  EXPECT_EQ(steps.load(), 1);
  EXPECT_EQ(CClock::MonoMs(), 0u);
  CClock::Advance(59999);
  EXPECT_EQ(steps.load(), 1);
  CClock::Advance(1);
  CClock::Settle();
  EXPECT_EQ(steps.load(), 2);
  CClock::Join(t, done);
}

// A participant blocked on a lock counts as waiting: the holder may sleep with it held.
TEST_F(VirtualClockTest, SleepingWhileHoldingALockDoesNotStallTime) {
  CClockMutex lock;
  CClockEvent d1, d2;
  std::thread holder = CClock::SpawnThread([&] {
    lock.Lock();
    CClock::SleepMs(2000);
    Note("holder-unlock");
    lock.Unlock();
  }, &d1);
  CClock::Settle();  // the holder has the lock and sleeps
  std::thread other = CClock::SpawnThread([&] {
    lock.Lock();
    Note("other-locked");
    CClock::SleepMs(500);
    lock.Unlock();
  }, &d2);
  CClock::Join(holder, d1);
  CClock::Join(other, d2);
  EXPECT_EQ(Notes(), (std::vector<std::string>{"holder-unlock@2000", "other-locked@2000"}));
  EXPECT_EQ(CClock::MonoMs(), 2500u);
}

// A lock that is held makes lockers queue; each unlock hands it to the first of them, and one
// that only tries does not get it while anyone holds it or waits for it.
TEST_F(VirtualClockTest, AHeldLockGoesToItsLockersInTheOrderTheyCame) {
  CClockMutex lock;
  ASSERT_TRUE(lock.TryLock());
  EXPECT_FALSE(lock.TryLock());
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<CClockEvent>> done;
  for (const char* name : {"a", "b", "c"}) {
    done.push_back(std::make_unique<CClockEvent>());
    threads.push_back(CClock::SpawnThread([&, name] {
      lock.Lock();
      Note(name);
      CClock::SleepMs(100);
      lock.Unlock();
    }, done.back().get()));
    CClock::Settle();  // queued before the next one comes
  }
  CClock::SleepMs(1000);
  EXPECT_FALSE(lock.TryLock()) << "three lockers wait";
  lock.Unlock();
  for (size_t i = 0; i < threads.size(); ++i) CClock::Join(threads[i], *done[i]);
  EXPECT_EQ(Notes(), (std::vector<std::string>{"a@1000", "b@1100", "c@1200"}));
  ASSERT_TRUE(lock.TryLock()) << "free once the last has unlocked";
  lock.Unlock();
}

TEST_F(VirtualClockTest, EqualDeadlinesWakeInTheOrderTheWaitsBegan) {
  constexpr int kThreads = 5;
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<CClockEvent>> done;
  for (int i = 0; i < kThreads; ++i) {
    done.push_back(std::make_unique<CClockEvent>());
    threads.push_back(CClock::SpawnThread([this, i] { CClock::SleepMs(1000); Note("t" + std::to_string(i)); }, done.back().get()));
    CClock::Settle();  // each thread begins its wait before the next one starts
  }
  for (int i = 0; i < kThreads; ++i) CClock::Join(threads[i], *done[i]);
  EXPECT_EQ(Notes(), (std::vector<std::string>{"t0@1000", "t1@1000", "t2@1000", "t3@1000", "t4@1000"}));
}

TEST_F(VirtualClockTest, TimeNeverGoesBackwards) {
  CClockEvent done;
  std::atomic<bool> backwards{false};
  std::thread t = CClock::SpawnThread([&] {
    uint64_t last = CClock::MonoMs();
    for (int i = 0; i < 200; ++i) {
      CClock::SleepMs(static_cast<uint64_t>(i % 7));
      uint64_t now = CClock::MonoMs();
      if (now < last) backwards = true;
      last = now;
    }
  }, &done);
  uint64_t last = CClock::MonoMs();
  for (int i = 0; i < 50; ++i) {
    CClock::Advance(3);
    uint64_t now = CClock::MonoMs();
    EXPECT_GE(now, last);
    last = now;
  }
  CClock::Join(t, done);
  EXPECT_FALSE(backwards.load());
}

TEST(RealClockTest, IsRealUntilSwitched) {
  // The clock turns virtual once for the process: only a process of its own shows it real, as
  // ctest runs each test; the whole binary runs the virtual tests before this one.
  if (CClock::IsVirtual()) GTEST_SKIP() << "the clock turned virtual earlier in this process";
  EXPECT_FALSE(CClock::IsVirtual());
  auto before = CClock::MonoMs();
  CClock::SleepMs(20);
  EXPECT_GE(CClock::MonoMs(), before + 20);
  CClockEvent ev;
  ev.Set();
  EXPECT_TRUE(ev.Wait(1000));
}

// Waiters are told of their wake-up after the waker has let go of the clock, by which time a
// waiter may have returned and its thread ended. Every wake-up must still arrive, once, and
// nothing may touch what a returned wait left behind (ASan and TSan builds watch for that).
TEST(RealClockTest, WakeUpsReachWaitersThatComeAndGo) {
  constexpr int kPairs = 3, kRounds = 2000;
  std::atomic<int> missed{0};
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<CClockEvent>> done;
  std::vector<std::unique_ptr<CClockEvent>> ping, pong;
  for (int p = 0; p < kPairs; ++p) {
    ping.push_back(std::make_unique<CClockEvent>(false));
    pong.push_back(std::make_unique<CClockEvent>(false));
  }
  for (int p = 0; p < kPairs; ++p) {
    done.push_back(std::make_unique<CClockEvent>());
    threads.push_back(CClock::SpawnThread(
        [&, p] {
          for (int i = 0; i < kRounds; ++i) {
            if (!ping[p]->Wait(10000)) ++missed;
            pong[p]->Set();
          }
        },
        done.back().get()));
  }
  // Short-lived threads, each woken once, end while the wake-ups of others are under way.
  for (int i = 0; i < 200; ++i) {
    CClockEvent go, finished;
    std::thread t = CClock::SpawnThread([&] { if (!go.Wait(10000)) ++missed; }, &finished);
    go.Set();
    CClock::Join(t, finished);
  }
  for (int i = 0; i < kRounds; ++i) {
    for (int p = 0; p < kPairs; ++p) ping[p]->Set();
    for (int p = 0; p < kPairs; ++p) {
      if (!pong[p]->Wait(10000)) ++missed;
    }
  }
  for (int p = 0; p < kPairs; ++p) CClock::Join(threads[p], *done[p]);
  EXPECT_EQ(0, missed.load());
}

// Threads that contend for a lock on the real clock, by Lock and by TryLock, never hold it at
// once and lose no unlock: the uncontended path and the queued one hand it over alike (the
// TSan build also checks that each holder sees what the one before it wrote).
TEST(RealClockTest, ALockKeepsContendingThreadsApart) {
  constexpr int kThreads = 4, kRounds = 20000;
  CClockMutex lock;
  int counter = 0;
  std::atomic<int> inside{0}, overlaps{0};
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<CClockEvent>> done;
  for (int t = 0; t < kThreads; ++t) {
    done.push_back(std::make_unique<CClockEvent>());
    threads.push_back(CClock::SpawnThread([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if ((i + t) % 3 == 0) {
          while (!lock.TryLock()) std::this_thread::yield();
        } else {
          lock.Lock();
        }
        if (inside.fetch_add(1) != 0) ++overlaps;
        ++counter;
        inside.fetch_sub(1);
        lock.Unlock();
      }
    }, done.back().get()));
  }
  for (int t = 0; t < kThreads; ++t) CClock::Join(threads[t], *done[t]);
  EXPECT_EQ(0, overlaps.load());
  EXPECT_EQ(kThreads * kRounds, counter);
}

}  // namespace
