#pragma once

#include <string>
#include <thread>

#include "host/Clock.h"
#include "host/HostApi.h"

namespace qvt {

// Base of a class that runs `run` on a thread of its own.
class QVTUTIL_API CThreadUtil {
 public:
  CThreadUtil();
  virtual ~CThreadUtil();
  virtual void run() = 0;

  // Starts `run` on a new thread; false when a thread is running already or cannot start.
  bool startThread();
  // Waits until `run` has returned; true also when no thread was started.
  bool waitForThreadFinish();
  bool IsThreadRunning();
  // Names the calling thread.
  static void SetThreadName(const std::string& name);

 private:
  std::thread m_thread;
  CClockEvent m_finished;
  bool m_bStarted;
};

}  // namespace qvt
