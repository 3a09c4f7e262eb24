// simwin control side of the event logs and the crash-dump settings: what the System log holds,
// how its reads fail, and what a crash leaves behind. Module code never includes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simwin {

// ---------------------------------------------------------------------------------------------
// Event logs
// ---------------------------------------------------------------------------------------------
//
// The machine has a "System" and an "Application" log, both empty on a fresh machine. Record
// numbers are handed out 1, 2, 3, ... per log in the order records are added, which is also the
// order ReadEventLogW's forwards reads follow (records are added oldest first).

struct EventLogEntry {
  // All 32 bits; readers compare the low 16. With no source given, 6008 and 1001 without
  // qualifiers get Windows' own (0x80001778, 0x400003E9).
  uint32_t eventId = 0;
  uint32_t timeGenerated = 0;  // seconds since 1970, UTC
  // Empty: the source Windows logs that event under (41 "Microsoft-Windows-Kernel-Power",
  // 1001 "BugCheck", 6008 "EventLog"), else "simwin".
  std::string source;
  uint16_t eventType = 0;      // 0: the usual type of the event (error for 41, 1001 and 6008,
                               // else information)
  uint16_t eventCategory = 0;
  // Insertion strings (UTF-8 here, UTF-16 in the record) and binary data.
  std::vector<std::string> strings;
  std::vector<uint8_t> data;
  // Filled in when the record is added; ignored by AddEventLogRecord.
  uint32_t recordNumber = 0;
  uint32_t timeWritten = 0;  // = timeGenerated
};

// The computer name the records carry.
extern const char kEventLogComputerName[];

// Adds a record at the newest end of a log ("System" or "Application", any case); returns its
// record number (0 for an unknown log).
uint32_t AddEventLogRecord(const EventLogEntry& entry, const std::string& log = "System");
// The records of a log, oldest first, as they are filled in.
std::vector<EventLogEntry> EventLogRecords(const std::string& log = "System");
// Empties a log. As on Windows, readers that had it open get ERROR_EVENTLOG_FILE_CHANGED once
// and then read it afresh from its end; record numbers start again at 1.
void ClearEventLogRecords(const std::string& log = "System");

// The next `times` ReadEventLogW calls (on any log) fail with `error` without moving the
// reader, as when the log is being rewritten under it; times < 0: every call until this is
// called again (times 0 stops it). Injected faults (AddFault "ReadEventLogW") come first.
void FailEventLogReads(int times, uint32_t error = 1503 /* ERROR_EVENTLOG_FILE_CHANGED */);

// Number of event-log handles open now (they also count in OpenHandleCount).
size_t OpenEventLogHandleCount();

// ---------------------------------------------------------------------------------------------
// Crash-dump settings and crashes
// ---------------------------------------------------------------------------------------------
//
// Plain registry values under kCrashControlKey, as Windows keeps them: CrashDumpEnabled a
// REG_DWORD (0 none, 1 complete, 2 kernel, 3 small, 7 automatic), DumpFile and MinidumpDir
// REG_EXPAND_SZ texts such as "%SystemRoot%\\MEMORY.DMP". A fresh machine has none of them.

extern const char kCrashControlKey[];  // "HKLM\\SYSTEM\\CurrentControlSet\\Control\\CrashControl"

struct CrashControlSettings {
  std::optional<uint32_t> crashDumpEnabled;
  std::optional<std::string> dumpFile;
  std::optional<std::string> minidumpDir;
};

// Writes the values that are set and removes the others.
void SetCrashControl(const CrashControlSettings& settings);
CrashControlSettings CrashControl();

// How the machine went down before the boot that is starting.
struct UncleanShutdown {
  uint32_t shutdownTime = 0;  // when it went down, seconds since 1970
  uint32_t bootTime = 0;      // when it comes up again
  bool stopError = false;     // a bug check; otherwise a power loss or a reset
  uint32_t bugCheckCode = 0x000000D1;  // with stopError (default DRIVER_IRQL_NOT_LESS_OR_EQUAL)
  uint64_t bugCheckParameters[4] = {0, 2, 0, 0xFFFFF80512345678ull};
};

// What Windows writes at the boot after an unclean shutdown, all stamped `bootTime`, newest
// last: a Kernel-Power 41 (category 63; its event data as strings: BugcheckCode in decimal, the
// four parameters in hex, SleepInProgress "false", PowerButtonTimestamp "0"; code and parameters
// 0 without a Stop error), an EventLog 6008 (0x80001778; strings: the shutdown's time and date
// as en-US writes them, "8:03:12 AM" and "12/1/2026"), and after a Stop error the dump the
// settings ask for, written at `bootTime` (the DumpFile for CrashDumpEnabled 1, 2 or 7, a new
// "MMDDYY-NNNNN-01.dmp" in MinidumpDir for 3, named after the boot's day), then a BugCheck 1001
// (0x400003E9; strings: "0x000000d1 (0x..., ...)", the dump's path ("" when the settings ask for
// none), the report id "MMDDYY-NNNNN-01"). Returns the dump's Windows path, or "".
std::string RecordBootAfterUncleanShutdown(const UncleanShutdown& shutdown);

}  // namespace simwin
