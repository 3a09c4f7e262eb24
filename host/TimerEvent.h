#pragma once

#include <cstdint>
#include <string>

#include "host/HostApi.h"

namespace qvt {

// Base of a class with periodic callbacks, run on the library's timer thread.
class QVTUTIL_API CTimerEvent {
 public:
  CTimerEvent();
  virtual ~CTimerEvent();  // kills this object's timers
  virtual void OnTimer(uint64_t timerId) = 0;

  // A stable id for a timer name.
  static uint64_t StringToMagicNum(const std::string& name);
  // Calls OnTimer(id) every `periodMs`; returns the id, 0 on failure (id 0, period 0, or an id
  // this object already uses).
  uint64_t startTimer(uint64_t id, uint64_t periodMs);
  bool killTimer(uint64_t id);
};

}  // namespace qvt
