#pragma once

#include "host/Clock.h"
#include "host/HostApi.h"

namespace qvt {

// A non-recursive lock. A thread blocked on it counts as waiting for the host clock.
class QVTUTIL_API CMutexUtil {
 public:
  CMutexUtil() {}
  ~CMutexUtil() {}
  CMutexUtil(const CMutexUtil&) = delete;
  CMutexUtil& operator=(const CMutexUtil&) = delete;
  void Lock() { m_mutex.Lock(); }
  void Unlock() { m_mutex.Unlock(); }

 private:
  CClockMutex m_mutex;
};

// Holds a CMutexUtil for its scope.
class QVTUTIL_API CMutexLockUtil {
 public:
  explicit CMutexLockUtil(CMutexUtil* pMutex) : m_pMutex(pMutex) {
    if (m_pMutex) m_pMutex->Lock();
  }
  ~CMutexLockUtil() {
    if (m_pMutex) m_pMutex->Unlock();
  }
  CMutexLockUtil(const CMutexLockUtil&) = delete;
  CMutexLockUtil& operator=(const CMutexLockUtil&) = delete;

 private:
  CMutexUtil* m_pMutex;
};

}  // namespace qvt
