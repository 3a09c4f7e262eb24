// The agent's log (utility library).
#pragma once

#include <string>

#include "host/HostApi.h"

namespace qvt {

enum QvtLogLevel {
  QVT_LOG_OFF = 0,
  QVT_LOG_FATAL = 1,
  QVT_LOG_ERROR = 2,  // failures of module start and stop, unreadable configuration
  QVT_LOG_WARN = 3,   // failed operations, malformed messages
  QVT_LOG_INFO = 4,   // progress and information
  QVT_LOG_DEBUG = 5,  // full text of driver events
};

class QVTUTIL_API CLogMessage {
 public:
  static CLogMessage* GetInstance();

  // One line with the level, the caller's source file name and line, and the printf-style text.
  void log(QvtLogLevel level, const char* file, int line, const char* fmt, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 5, 6)))
#endif
      ;
  // A ready-made text.
  void WriteLogMessage(const std::string& text, QvtLogLevel level);

 private:
  CLogMessage() {}
};

}  // namespace qvt
