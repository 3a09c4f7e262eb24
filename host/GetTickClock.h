#pragma once

#include <cstdint>

#include "host/HostApi.h"

namespace qvt {

class QVTUTIL_API CGetTickClock {
 public:
  // Milliseconds since the operating system started; monotonic.
  static uint64_t GetOsClock();
};

}  // namespace qvt
