// Control side of the reference utility library (qvtUtil), for the reference host's services
// (hostref::Init and friends) and its tests. Module code never includes it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/HostApi.h"
#include "host/TimerEvent.h"
#include "host/ref/HostControl.h"

namespace qvtref {

// The set-up the utilities answer from (application paths, control group, log file). Opens the
// log file named by setup.logFile (a host path), closing the previous one.
QVTUTIL_API void ConfigureUtil(const hostref::HostSetup& setup);
QVTUTIL_API hostref::HostSetup UtilSetup();
// One text of it, e.g. UtilSetupText(&hostref::HostSetup::clientPath): what the utilities ask
// on every turn of the module's loop, without a copy of the whole set-up.
QVTUTIL_API std::string UtilSetupText(std::string hostref::HostSetup::*field);

// The in-memory log. It keeps the most recent kMaxLogLines lines.
constexpr size_t kMaxLogLines = 200000;
QVTUTIL_API std::vector<hostref::LogLine> LogSnapshot();
QVTUTIL_API bool LogContains(const std::string& part, int level);
QVTUTIL_API void LogClear();
QVTUTIL_API void LogSetSink(std::function<void(const hostref::LogLine&)> sink);
// Stops writing to the log file (lines are still kept in memory).
QVTUTIL_API void LogCloseFile();
// The text a line has in the log file, without the final newline.
QVTUTIL_API std::string FormatLogLine(const hostref::LogLine& line);

// Starts a timer of the reference host itself, as startTimer does, but not as a host call: a
// fault made for the module's timers leaves the host's own alone.
QVTUTIL_API uint64_t StartHostTimer(qvt::CTimerEvent* owner, uint64_t id, uint64_t periodMs);

// Stops the timer thread (timers stay registered; the next startTimer starts it again).
// Never call it from a timer callback.
QVTUTIL_API void StopTimerThread();

}  // namespace qvtref
