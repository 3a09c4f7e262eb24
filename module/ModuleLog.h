// Log lines of the module: each source file names itself in kSgLogFile, as the log expects the
// module's own file names ("SelfGuardWorker.cpp", "kernel\\SecGuardFilterUser.cpp").
#pragma once

#include "host/LogMessage.h"

#define SG_LOG(level, ...)                                                                    \
  qvt::CLogMessage::GetInstance()->log(static_cast<qvt::QvtLogLevel>(level), kSgLogFile, \
                                       __LINE__, __VA_ARGS__)
