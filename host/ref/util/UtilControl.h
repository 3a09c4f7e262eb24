// Control side of the reference utility library (qvtUtil), for the reference host's services
// (hostref::Init and friends) and its tests. Module code never includes it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/HostApi.h"
#include "host/ref/HostControl.h"

namespace qvtref {

// The set-up the utilities answer from (application paths, control group, log file). Opens the
// log file named by setup.logFile (a host path), closing the previous one.
HOST_API void ConfigureUtil(const hostref::HostSetup& setup);
HOST_API hostref::HostSetup UtilSetup();

// The in-memory log. It keeps the most recent kMaxLogLines lines.
constexpr size_t kMaxLogLines = 200000;
HOST_API std::vector<hostref::LogLine> LogSnapshot();
HOST_API bool LogContains(const std::string& part, int level);
HOST_API void LogClear();
HOST_API void LogSetSink(std::function<void(const hostref::LogLine&)> sink);
// Stops writing to the log file (lines are still kept in memory).
HOST_API void LogCloseFile();
// The text a line has in the log file, without the final newline.
HOST_API std::string FormatLogLine(const hostref::LogLine& line);

// Stops the timer thread (timers stay registered; the next startTimer starts it again).
// Never call it from a timer callback.
HOST_API void StopTimerThread();

}  // namespace qvtref
