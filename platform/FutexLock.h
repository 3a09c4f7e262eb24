// A lock on a futex word, for Linux: taken and released with one atomic operation when nobody
// else wants it, as a pthread mutex is, but without the C library's lock and unlock functions,
// two code pages the idle module's turn touches only for them after two seconds of sleep. It
// meets the standard's Lockable (std::lock_guard, std::unique_lock).
#pragma once

#if defined(__linux__)

#include <linux/futex.h>

#include <atomic>

#include "platform/RawSyscall.h"

class FutexLock {
 public:
  FutexLock() = default;
  FutexLock(const FutexLock&) = delete;
  FutexLock& operator=(const FutexLock&) = delete;

  void lock() {
    int seen = kFree;
    if (state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire)) return;
    // Marked as wanted before sleeping, so that the holder's unlock wakes a sleeper.
    if (seen != kWanted) seen = state_.exchange(kWanted, std::memory_order_acquire);
    while (seen != kFree) {
      rawsys::Call(SYS_futex, reinterpret_cast<long>(&state_), FUTEX_WAIT | FUTEX_PRIVATE_FLAG, kWanted, 0);
      seen = state_.exchange(kWanted, std::memory_order_acquire);
    }
  }

  bool try_lock() {
    int seen = kFree;
    return state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire);
  }

  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kWanted) {
      rawsys::Call(SYS_futex, reinterpret_cast<long>(&state_), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1);
    }
  }

 private:
  static constexpr int kFree = 0;
  static constexpr int kHeld = 1;
  static constexpr int kWanted = 2;  // held, and someone may sleep on it
  std::atomic<int> state_{kFree};
};

#endif
