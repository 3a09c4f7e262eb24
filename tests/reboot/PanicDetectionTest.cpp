// Panic detection: what the System log and the crash-dump settings make of the last day, the
// log lines and exception information it leaves, and how it reads a log that fails or keeps
// changing.
#include "reboot/GetPanicTime.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "platform/simwin/SimEventLog.h"
#include "platform/simwin/SimFileTimes.h"
#include "tests/support/ModuleFixture.h"

namespace {

// Both are in seconds, the unit of event-log times. A day is also the span within which a panic
// counts as recent.
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;
// Where the dump settings lead once %SystemRoot% is expanded to C:\Windows on the simulated
// machine.
const char kMemoryDmp[] = "C:\\Windows\\MEMORY.DMP";
const char kMinidumpDir[] = "C:\\Windows\\Minidump";

// Gives the tests a fixed present and helpers that place events and dumps by their age in seconds.
// The code under test answers through its return value, the log and the exception information, and
// the helpers at the end search the last of these.
class PanicDetection : public ModuleFixture {
 protected:
  // Checked after each test of this fixture, so a path that returns early without closing its
  // event-log or search handle fails whichever test ran it.
  void TearDown() override {
    EXPECT_EQ(0u, simwin::OpenHandleCount()) << "event-log and search handles are closed";
    ModuleFixture::TearDown();
  }

  // The start time of the simulated clock in seconds, not its current time. The two agree as long
  // as a test does not advance the clock, and none here does.
  static int64_t Now() { return kStartWallMs / 1000; }

  // Records are appended, and the log is read from the newest end, so the last event added is the
  // first one seen, whatever its time says. A negative age gives a time in the future.
  static void AddEvent(uint32_t id, int64_t agoSeconds) {
    simwin::EventLogEntry e;
    e.eventId = id;
    e.timeGenerated = static_cast<uint32_t>(Now() - agoSeconds);
    simwin::AddEventLogRecord(e);
  }

  // Crash-dump settings as Windows keeps them: texts with %SystemRoot%.
  static void SetCrashDumps(std::optional<uint32_t> enabled) {
    simwin::CrashControlSettings settings;
    settings.crashDumpEnabled = enabled;
    settings.dumpFile = "%SystemRoot%\\MEMORY.DMP";
    settings.minidumpDir = "%SystemRoot%\\Minidump";
    simwin::SetCrashControl(settings);
  }

  // The age of a dump is taken from the file's last write time, so that is set after the content
  // is written; writing afterwards would make the dump new again.
  static void WriteDump(const std::string& path, int64_t agoSeconds) {
    WriteMachineFile(path, "PAGEDU64");
    ASSERT_TRUE(simwin::SetFileLastWriteTime(path, Now() - agoSeconds));
  }

  // Looks through the single calls for this exact time, so a test can tell which of several events
  // or dumps was judged to be the panic.
  static bool PanicRecorded(int64_t time) {
    for (const auto& [name, value] : hostref::ExceptionInfoCalls()) {
      if (name == "panic" && value == static_cast<uint64_t>(time)) return true;
    }
    return false;
  }
  static bool AnyPanicRecorded() { return hostref::ExceptionInfo().count("panic") != 0; }
  static bool NoShutdownEventRecorded() {
    const auto info = hostref::ExceptionInfo();
    auto it = info.find("self_guard_error");
    return it != info.end() && it->second == 15;
  }
};

// ---------------------------------------------------------------------------------------------
// The recent-time test
// ---------------------------------------------------------------------------------------------

TEST_F(PanicDetection, RecentTimeBoundaries) {
  // The span is open at its far end: 86399 seconds ago is recent, 86400 is not. Times in the
  // future count as recent, even ten days ahead, so a clock that was set back does not hide a
  // panic.
  struct Case {
    int64_t ago;
    bool recent;
  } cases[] = {{0, true}, {86399, true}, {86400, false}, {2 * kDay, false}, {-kHour, true}, {-10 * kDay, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ago);
    hostref::ClearLog();
    const int64_t t = Now() - c.ago;
    // The test function also logs and records the time when it is recent. The recorded calls are
    // not cleared between cases, but every case has a different time, so an earlier record cannot
    // satisfy a later check.
    EXPECT_EQ(c.recent, IsRecentPanicTime(t, Now()));
    EXPECT_EQ(c.recent, PanicRecorded(t));
    EXPECT_EQ(c.recent, hostref::HasLog("os panic time is " + std::to_string(t), 3));
  }
}

// ---------------------------------------------------------------------------------------------
// Is recent panic, from the log and the dumps
// ---------------------------------------------------------------------------------------------

struct Dump {
  std::string path;
  int64_t ago;
};

// One arrangement of event log, dump settings and dump files, with the verdict expected from it.
// The log is asked first; the dumps matter when it yields no recent panic.
struct PanicCase {
  const char* label;
  std::vector<std::pair<uint32_t, int64_t>> events;  // id, seconds ago; oldest first
  // Empty means that no settings are written. The cases use 0 for dumps switched off, 1 for
  // complete, 2 for kernel, 3 for small and 7 for automatic dumps.
  std::optional<uint32_t> crashDumpEnabled;
  std::vector<Dump> dumps;
  bool panic;
  int64_t panicAgo;         // the time recorded as "panic", when panic
  const char* dumpLogged;   // the "last kernel dump path is" log, or nullptr
};

class PanicCases : public PanicDetection, public ::testing::WithParamInterface<PanicCase> {};

TEST_P(PanicCases, Decide) {
  const PanicCase& c = GetParam();
  for (const auto& [id, ago] : c.events) AddEvent(id, ago);
  if (c.crashDumpEnabled) SetCrashDumps(c.crashDumpEnabled);
  for (const Dump& d : c.dumps) WriteDump(d.path, d.ago);

  EXPECT_EQ(c.panic, IsRecentPanic());
  if (c.panic) {
    // The exact time shows which source decided. In OldRecordRecentDump it has to be the dump's
    // one hour, not the record's three days.
    EXPECT_TRUE(PanicRecorded(Now() - c.panicAgo));
  } else {
    EXPECT_FALSE(AnyPanicRecorded());
  }
  // The path is logged for a dump that is too old as well, so a logged path does not mean a panic.
  if (c.dumpLogged) {
    EXPECT_TRUE(hostref::HasLog(std::string("last kernel dump path is ") + c.dumpLogged, 4));
  } else {
    EXPECT_FALSE(hostref::HasLog("last kernel dump path is"));
  }
}

// 0xC0000029 has 0x0029 in its low 16 bits, which is 41. In NewestOfTwoDecides the record added
// last is three days old; its place in the log makes it the newest, so the one-hour record behind
// it is not used. In SmallDumpsNewestDecides b.dmp wins with five hours: d.txt has the wrong
// ending, and e.dmp is a folder, although both are newer.
INSTANTIATE_TEST_SUITE_P(
    Sources, PanicCases,
    ::testing::Values(
        PanicCase{"KernelPowerTwoHoursAgo", {{6008, 3 * kHour}, {41, 2 * kHour}, {7036, kHour}}, {}, {}, true,
                  2 * kHour, nullptr},
        PanicCase{"BugCheck", {{1001, kHour}}, {}, {}, true, kHour, nullptr},
        PanicCase{"IdComparedInItsLowHalf", {{0xC0000029, kHour}}, {}, {}, true, kHour, nullptr},
        PanicCase{"NewestOfTwoDecides", {{41, kHour}, {41, 3 * kDay}}, {}, {}, false, 0, nullptr},
        PanicCase{"FutureRecordIsRecent", {{41, -kHour}}, {}, {}, true, -kHour, nullptr},
        PanicCase{"OldRecordNoDumpSettings", {{41, 2 * kDay}}, {}, {}, false, 0, nullptr},
        PanicCase{"EmptyLogNoDump", {}, 7, {}, false, 0, nullptr},
        PanicCase{"CompleteDumpRecent", {}, 1, {{kMemoryDmp, kHour}}, true, kHour, kMemoryDmp},
        PanicCase{"KernelDumpTwoDaysOld", {}, 2, {{kMemoryDmp, 2 * kDay}}, false, 0, kMemoryDmp},
        PanicCase{"AutomaticDumpMissingMinidumpDecides", {}, 7,
                  {{"C:\\Windows\\Minidump\\120126-01.dmp", 3 * kHour}}, true, 3 * kHour,
                  "C:\\Windows\\Minidump\\120126-01.dmp"},
        // Small dumps: the minidump folder decides, whatever MEMORY.DMP says.
        PanicCase{"SmallDumpsIgnoreMemoryDmp", {}, 3,
                  {{kMemoryDmp, kHour}, {"C:\\Windows\\Minidump\\old.dmp", 2 * kDay}}, false, 0,
                  "C:\\Windows\\Minidump\\old.dmp"},
        PanicCase{"SmallDumpsNewestDecides", {}, 3,
                  {{"C:\\Windows\\Minidump\\a.dmp", 2 * kDay},
                   {"C:\\Windows\\Minidump\\b.dmp", 5 * kHour},
                   {"C:\\Windows\\Minidump\\c.dmp", 3 * kDay},
                   {"C:\\Windows\\Minidump\\d.txt", kHour},
                   {"C:\\Windows\\Minidump\\e.dmp\\inner.txt", kHour}},
                  true, 5 * kHour, "C:\\Windows\\Minidump\\b.dmp"},
        PanicCase{"SmallDumpsNone", {}, 3, {{kMemoryDmp, kHour}}, false, 0, nullptr},
        PanicCase{"DumpsOffFolderStillLooked", {}, 0, {{kMemoryDmp, kHour}, {"C:\\Windows\\Minidump\\a.dmp", kHour}}, true,
                  kHour, "C:\\Windows\\Minidump\\a.dmp"},
        PanicCase{"SettingsMissing", {}, std::nullopt, {{kMemoryDmp, kHour}}, false, 0, nullptr},
        PanicCase{"OldRecordRecentDump", {{41, 3 * kDay}}, 7, {{kMemoryDmp, kHour}}, true, kHour, kMemoryDmp}),
    [](const ::testing::TestParamInfo<PanicCase>& info) { return std::string(info.param.label); });

// A 41 record two hours old: the log lines, the exception information, and no dump looked at.
TEST_F(PanicDetection, PanicRecordIsLoggedAndRecorded) {
  AddEvent(6008, 3 * kHour);
  AddEvent(41, 2 * kHour);
  SetCrashDumps(7);
  // A dump even more recent than the record, so that the check of the recorded time would notice
  // if the dump had been used.
  WriteDump(kMemoryDmp, kHour);
  // Drops the calls made while arranging the test, so the registry check below sees just those of
  // IsRecentPanic.
  simwin::ClearCalls();
  EXPECT_TRUE(IsRecentPanic());
  const int64_t t = Now() - 2 * kHour;
  EXPECT_TRUE(hostref::HasLog("read event 41 at time " + std::to_string(t), 4));
  EXPECT_TRUE(hostref::HasLog("os panic time is " + std::to_string(t), 3));
  for (const hostref::LogLine& line : hostref::LogLines()) {
    if (line.text.find("os panic time") != std::string::npos) {
      EXPECT_EQ("GetPanicTime.cpp", line.file);
    }
  }
  // Compares the whole list: one entry for the panic and no other, in particular no
  // self_guard_error.
  EXPECT_EQ((std::vector<std::pair<std::string, uint64_t>>{{"panic", static_cast<uint64_t>(t)}}),
            hostref::ExceptionInfoCalls());
  EXPECT_TRUE(simwin::CallsOf("RegGetValueA").empty()) << "the log answered; the dump settings are not read";
  EXPECT_FALSE(hostref::HasLog("read event 6008")) << "reading stops at the 41, newest first";
}

// Event 6008 is an unexpected shutdown but no panic, so the verdict is false in both rounds. What
// differs is the trace: with no such event the code 15 is recorded, with one the event is logged.
TEST_F(PanicDetection, UnexpectedShutdownSeenOrNot) {
  for (bool seen : {false, true}) {
    SCOPED_TRACE(seen);
    simwin::ClearEventLogRecords();
    hostref::ClearLog();
    if (seen) AddEvent(0x80001778, kHour);  // 6008 in the low half
    EXPECT_FALSE(IsRecentPanic());
    EXPECT_EQ(!seen, hostref::HasLog("not find unexpected shutdown event", 4));
    EXPECT_EQ(seen, hostref::HasLog("read event 6008 at time " + std::to_string(Now() - kHour), 4));
  }
  // Recorded once, by the first round only.
  int recorded = 0;
  for (const auto& [name, value] : hostref::ExceptionInfoCalls()) {
    if (name == "self_guard_error") {
      EXPECT_EQ(15u, value);
      ++recorded;
    }
  }
  EXPECT_EQ(1, recorded);
}

// Only the newest 1000 records count: a 41 just behind them is not seen.
TEST_F(PanicDetection, OnlyTheNewestThousandRecords) {
  // The 41 is added first and is thus the oldest. With 999 records after it, it is number 1000
  // from the newest end and still seen; with 1000 after it, it is number 1001 and out of reach.
  for (int behind : {999, 1000}) {
    SCOPED_TRACE(behind);
    simwin::ClearEventLogRecords();
    hostref::ClearLog();
    AddEvent(41, 2 * kHour);
    for (int i = 0; i < behind; ++i) AddEvent(7036, kHour);
    EXPECT_EQ(behind < 1000, IsRecentPanic());
  }
}

// Dating a clean-shutdown marker: the newest unclean-shutdown record (41, 1001, 6008) generated
// after the marker's time. The log is read back only that far; one that cannot be read back that
// far dates nothing.
TEST_F(PanicDetection, UncleanShutdownAfterATime) {
  const int64_t since = 3 * kHour;  // ago
  struct Case {
    const char* label;
    // Fills the log for one case and, for the last two, also arms the fault.
    std::function<void()> arrange;
    // The expected return value: whether the log could be followed back to the marker's time. It
    // is true with nothing found as well, so callers must tell "no unclean shutdown" from "not
    // known".
    bool dated;
    int64_t foundAgo;  // -1: none found
  } cases[] = {
      {"EmptyLog", [] {}, true, -1},
      {"OnlyBefore", [] { AddEvent(41, 4 * kHour); AddEvent(6008, 4 * kHour); AddEvent(7036, kHour); }, true, -1},
      {"CrashAfter", [] { AddEvent(41, kHour); AddEvent(1001, kHour); AddEvent(7036, kHour / 2); }, true, kHour},
      {"PowerLossAfter", [] { AddEvent(6008, 2 * kHour); }, true, 2 * kHour},
      {"OnlyOtherEventsAfter", [] { AddEvent(41, 4 * kHour); AddEvent(6005, kHour); AddEvent(7036, kHour); }, true, -1},
      {"ThousandthRecordAfter",
       [] {
         // Added first, so the 999 later records make it number 1000, the last one within reach.
         // The next case has 1000 records newer than the marker, so reading stops before it gets
         // back to that time and the answer is not known.
         AddEvent(41, 2 * kHour);
         for (int i = 0; i < 999; ++i) AddEvent(7036, kHour);
       },
       true, 2 * kHour},
      {"MoreThanAThousandAfter", [] { for (int i = 0; i < 1000; ++i) AddEvent(7036, kHour); }, false, -1},
      {"NotOpened", [] { AddEvent(41, kHour); simwin::AddFault({"OpenEventLogA", {}, ERROR_ACCESS_DENIED, 1}); }, false, -1},
      {"ReadFails", [] { AddEvent(41, kHour); simwin::AddFault({"ReadEventLogW", {}, ERROR_ACCESS_DENIED, 1}); }, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    simwin::ClearEventLogRecords();
    // The faults are cleared before arrange, which may arm a new one.
    simwin::ClearFaults();
    c.arrange();
    // Starts with a value that no case expects, so the check shows that the function itself writes
    // 0 when it finds nothing or fails.
    uint32_t found = 7;
    EXPECT_EQ(c.dated, GetUncleanShutdownTimeAfter(static_cast<uint32_t>(Now() - since), found));
    EXPECT_EQ(c.foundAgo < 0 ? 0u : static_cast<uint32_t>(Now() - c.foundAgo), found);
    EXPECT_EQ(0u, simwin::OpenEventLogHandleCount());
  }
}

TEST_F(PanicDetection, EventLogThatCannotBeOpened) {
  AddEvent(41, kHour);
  simwin::AddFault({"OpenEventLogA", {}, ERROR_ACCESS_DENIED, 1});
  // Starts as true, so the check below proves that a log that cannot be opened sets it to false.
  bool seen = true;
  EXPECT_EQ(0u, GetPanicTimeFromEventLog(seen));
  EXPECT_FALSE(seen);
  EXPECT_TRUE(hostref::HasLog("OpenEventLog :System error:5", 3));
  EXPECT_TRUE(hostref::HasLog("init event log fail", 3));
  EXPECT_TRUE(simwin::CallsOf("ReadEventLogW").empty());
}

struct ReadFailureCase {
  const char* label;
  std::function<void()> arm;
  bool found;
  // Guards against endless retries. The log can go on answering "changed", and without a limit the
  // reading would not come to an end.
  size_t mostReads;  // ReadEventLogW calls at most
};

class PanicReadFailures : public PanicDetection, public ::testing::WithParamInterface<ReadFailureCase> {};

// ERROR_EVENTLOG_FILE_CHANGED is read through a few times, but a log that answers nothing else
// is given up; any other error ends the reading at once.
TEST_P(PanicReadFailures, ReadingGoesOnOrEnds) {
  const ReadFailureCase& c = GetParam();
  AddEvent(6008, 3 * kHour);
  AddEvent(41, 2 * kHour);
  c.arm();
  bool seen = false;
  // The 41 is the newest record, so its time is expected once the failures are over. A reading
  // that was given up returns 0, which stands for no panic time.
  EXPECT_EQ(c.found ? static_cast<uint32_t>(Now() - 2 * kHour) : 0u, GetPanicTimeFromEventLog(seen));
  EXPECT_LE(simwin::CallsOf("ReadEventLogW").size(), c.mostReads);
  EXPECT_EQ(0u, simwin::OpenEventLogHandleCount());
}

// The successful cases add 2 to the number of failures: one read is refused because the 56-byte
// buffer is too small, and the next delivers the record, so five changes allow seven reads. A log
// that keeps changing is given up on the first change past the limit, hence the limit plus 1. A
// fault count of 0, like -1 for FailEventLogReads, means failing without end.
INSTANTIATE_TEST_SUITE_P(
    Reads, PanicReadFailures,
    ::testing::Values(
        ReadFailureCase{"ChangedAFewTimes", [] { simwin::FailEventLogReads(5); }, true, 5 + 2},
        ReadFailureCase{"ChangedByFault", [] { simwin::AddFault({"ReadEventLogW", {}, ERROR_EVENTLOG_FILE_CHANGED, 3}); },
                        true, 3 + 2},
        ReadFailureCase{"ChangedUpToTheLimit", [] { simwin::FailEventLogReads(kPanicEventLogChangedLimit); }, true,
                        kPanicEventLogChangedLimit + 2},
        ReadFailureCase{"ChangedForEver", [] { simwin::FailEventLogReads(-1); }, false, kPanicEventLogChangedLimit + 1},
        ReadFailureCase{"ChangedForEverByFault",
                        [] { simwin::AddFault({"ReadEventLogW", {}, ERROR_EVENTLOG_FILE_CHANGED, 0}); }, false,
                        kPanicEventLogChangedLimit + 1},
        ReadFailureCase{"OtherError", [] { simwin::AddFault({"ReadEventLogW", {}, ERROR_ACCESS_DENIED, 1}); }, false, 1},
        // A "too small" that names no size to grow to must not be retried for ever either.
        ReadFailureCase{"TooSmallWithoutASize",
                        [] { simwin::AddFault({"ReadEventLogW", {}, ERROR_INSUFFICIENT_BUFFER, 0}); }, false, 1}),
    [](const ::testing::TestParamInfo<ReadFailureCase>& info) { return std::string(info.param.label); });

// The buffer starts at 56 bytes and grows to the size asked for, also for a record much
// longer than the others; later reads may take several records at once.
TEST_F(PanicDetection, BufferGrowsToTheSizeAskedFor) {
  simwin::EventLogEntry big;
  big.eventId = 41;
  big.timeGenerated = static_cast<uint32_t>(Now() - kHour);
  big.source = std::string(3000, 'S');
  // Added first, so it is reached last. The three records of ordinary size are read with a small
  // buffer, and the long one then forces a second growth.
  simwin::AddEventLogRecord(big);
  for (int i = 0; i < 3; ++i) AddEvent(7036, 60);
  bool seen = false;
  EXPECT_EQ(static_cast<uint32_t>(Now() - kHour), GetPanicTimeFromEventLog(seen));
  const std::vector<simwin::CallRecord> reads = simwin::CallsOf("ReadEventLogW");
  ASSERT_GE(reads.size(), 4u);
  // Picks the buffer size out of a recorded call by name. A call without that argument gives 0,
  // which would fail the checks below.
  auto size = [](const simwin::CallRecord& r) {
    for (const auto& [name, value] : r.args) {
      if (name == "size") return std::stoul(value);
    }
    return 0ul;
  };
  EXPECT_EQ(56u, size(reads[0]));
  EXPECT_EQ(static_cast<uint32_t>(ERROR_INSUFFICIENT_BUFFER), reads[0].result);
  EXPECT_EQ(96u, size(reads[1])) << "the size of one default record";
  // The record of 3000 characters asks for more; the buffer never shrinks after it.
  EXPECT_GT(size(reads.back()), 6000u);
  for (size_t i = 1; i < reads.size(); ++i) EXPECT_GE(size(reads[i]), size(reads[i - 1]));
}

TEST_F(PanicDetection, CloseToTheLimitsOfTheBuffers) {
  SetCrashDumps(7);
  // A DumpFile text longer than the 1024-byte buffer is not used; the minidump folder is.
  simwin::CrashControlSettings settings = simwin::CrashControl();
  // 3 + 1100 + 4 makes 1107 characters, more than the buffer of 1024 holds.
  settings.dumpFile = "C:\\" + std::string(1100, 'd') + ".dmp";
  simwin::SetCrashControl(settings);
  WriteDump("C:\\Windows\\Minidump\\m.dmp", kHour);
  EXPECT_EQ("C:\\Windows\\Minidump\\m.dmp", GetLastKernelDump());

  // Nor one that fits but whose expansion does not: 70 x 14 characters grow to 70 x 22.
  std::string growing;
  // The text of 70 x 14 = 980 characters fits the 1024-byte buffer, but the expanded 70 x 22 =
  // 1540 does not.
  for (int i = 0; i < 70; ++i) growing += "%ProgramFiles%";
  settings.dumpFile = growing;
  settings.minidumpDir = growing;
  simwin::SetCrashControl(settings);
  // The first half of the test has already searched the minidump folder; its calls must not count
  // in the checks that follow.
  simwin::ClearCalls();
  EXPECT_EQ("", GetLastKernelDump());
  // No file is looked up with a text that was cut short, since a cut path could name some other
  // file or folder.
  EXPECT_TRUE(simwin::CallsOf("PathFileExistsA").empty());
  EXPECT_TRUE(simwin::CallsOf("FindFirstFileA").empty());
}

TEST_F(PanicDetection, MinidumpFolderWithASeparatorAlready) {
  simwin::CrashControlSettings settings;
  settings.crashDumpEnabled = 3;
  settings.minidumpDir = "C:\\Dumps\\";
  simwin::SetCrashControl(settings);
  WriteDump("C:\\Dumps\\x.dmp", kHour);
  EXPECT_EQ("C:\\Dumps\\x.dmp", GetLastKernelDump());
  // The search pattern shows that no second backslash is put between the folder and *.dmp when the
  // setting already ends in one.
  EXPECT_EQ("C:\\Dumps\\*.dmp", simwin::CallsOf("FindFirstFileA").back().args[0].second);
}

}  // namespace
