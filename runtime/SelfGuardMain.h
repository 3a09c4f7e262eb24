// The module's long-running thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "host/Clock.h"
#include "host/Mt.h"
#include "host/ThreadUtil.h"
#include "module/Singleton.h"

class CSelfGuardMain : public CSingleton<CSelfGuardMain>, public qvt::CThreadUtil, public IMtInfo {
  friend class CSingleton<CSelfGuardMain>;

 public:
  bool Start();
  bool Stop();
  void run() override;
  bool OnMtInfo(std::map<std::string, std::string>& info) override;

 private:
  CSelfGuardMain();
  ~CSelfGuardMain() override;

  // Read by the loop and the collector threads, written by the host's thread in Stop.
  std::atomic<bool> m_bStop;
  std::atomic<uint64_t> m_nLoopIndex;
  // Wakes every wait of the thread when a stop is requested.
  qvt::CClockEvent m_stopEvent;
};
