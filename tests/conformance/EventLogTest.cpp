// The event log: EVENTLOGRECORD's layout, OpenEventLogA and CloseEventLog, and ReadEventLogW's
// protocol (ERROR_INSUFFICIENT_BUFFER with the size needed, several records per call,
// ERROR_HANDLE_EOF at the end, the buffer's upper limit). On Windows and Wine the real System log
// is read, so only the protocol, the invariants every record keeps and what the records of an
// unclean shutdown always carry are checked; on simwin the fixture puts a few records of
// different sizes in it first, and those of a boot after a Stop error.
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "tests/conformance/ConformanceSupport.h"

#ifndef _WIN32
#include "platform/simwin/SimEventLog.h"
#endif

namespace conformance {
namespace {

constexpr DWORD kBackwards = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ;
constexpr DWORD kForwards = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ;
constexpr DWORD kSignature = 0x654c664c;
// Enough for the records of any log this reads; a real System log may hold many thousands.
constexpr int kMostRecordsChecked = 20000;

TEST(ConformanceEventLogLayout, RecordAndFlags) {
  EXPECT_EQ(56u, sizeof(EVENTLOGRECORD));
  EXPECT_EQ(0u, offsetof(EVENTLOGRECORD, Length));
  EXPECT_EQ(4u, offsetof(EVENTLOGRECORD, Reserved));
  EXPECT_EQ(8u, offsetof(EVENTLOGRECORD, RecordNumber));
  EXPECT_EQ(12u, offsetof(EVENTLOGRECORD, TimeGenerated));
  EXPECT_EQ(16u, offsetof(EVENTLOGRECORD, TimeWritten));
  EXPECT_EQ(20u, offsetof(EVENTLOGRECORD, EventID));
  EXPECT_EQ(24u, offsetof(EVENTLOGRECORD, EventType));
  EXPECT_EQ(26u, offsetof(EVENTLOGRECORD, NumStrings));
  EXPECT_EQ(28u, offsetof(EVENTLOGRECORD, EventCategory));
  EXPECT_EQ(30u, offsetof(EVENTLOGRECORD, ReservedFlags));
  EXPECT_EQ(32u, offsetof(EVENTLOGRECORD, ClosingRecordNumber));
  EXPECT_EQ(36u, offsetof(EVENTLOGRECORD, StringOffset));
  EXPECT_EQ(40u, offsetof(EVENTLOGRECORD, UserSidLength));
  EXPECT_EQ(44u, offsetof(EVENTLOGRECORD, UserSidOffset));
  EXPECT_EQ(48u, offsetof(EVENTLOGRECORD, DataLength));
  EXPECT_EQ(52u, offsetof(EVENTLOGRECORD, DataOffset));
  EXPECT_EQ(1, EVENTLOG_SEQUENTIAL_READ);
  EXPECT_EQ(2, EVENTLOG_SEEK_READ);
  EXPECT_EQ(4, EVENTLOG_FORWARDS_READ);
  EXPECT_EQ(8, EVENTLOG_BACKWARDS_READ);
  EXPECT_EQ(9, kBackwards);
  EXPECT_EQ(1503, ERROR_EVENTLOG_FILE_CHANGED);
}

class ConformanceEventLog : public ConformanceTest {
 protected:
  void SetUp() override {
    ConformanceTest::SetUp();
#ifndef _WIN32
    // Sources of different lengths, so that records differ in size and padding.
    const char* sources[] = {"EventLog", "Microsoft-Windows-Kernel-General", "Disk", "Service Control Manager",
                             "Microsoft-Windows-WER-SystemErrorReporting"};
    const uint32_t ids[] = {6005, 12, 0xC0040007, 7036, 1001};
    for (int i = 0; i < 5; ++i) {
      simwin::EventLogEntry e;
      e.eventId = ids[i];
      e.timeGenerated = 1796000000u + 60u * static_cast<uint32_t>(i);
      e.source = sources[i];
      simwin::AddEventLogRecord(e);
    }
    simwin::UncleanShutdown crash;
    crash.stopError = true;
    crash.shutdownTime = 1796000400u;
    crash.bootTime = crash.shutdownTime + 40;
    simwin::RecordBootAfterUncleanShutdown(crash);
    simwin::EventLogEntry withData;
    withData.eventId = 7;
    withData.timeGenerated = crash.bootTime + 1;
    withData.source = "Disk";
    withData.strings = {"\\Device\\Harddisk0\\DR0"};
    withData.data = {1, 2, 3, 4, 5};
    simwin::AddEventLogRecord(withData);
#endif
  }

  HANDLE OpenSystemLog() {
    SetLastError(kUntouched);
    HANDLE h = OpenEventLogA(NULL, "System");
    EXPECT_NE(nullptr, h) << GetLastError();
    return h;
  }
};

// What every record keeps, whatever it says: its size at both ends, the signature, offsets
// inside it, and the source and computer names as NUL-terminated UTF-16 after the fixed part.
void CheckRecord(const BYTE* record, DWORD available) {
  ASSERT_GE(available, sizeof(EVENTLOGRECORD));
  EVENTLOGRECORD r;
  std::memcpy(&r, record, sizeof(r));
  ASSERT_GE(r.Length, sizeof(EVENTLOGRECORD) + 4 * sizeof(WCHAR) + sizeof(DWORD));
  ASSERT_LE(r.Length, available);
  EXPECT_EQ(0u, r.Length % 4);
  EXPECT_EQ(kSignature, r.Reserved);
  DWORD trailer = 0;
  std::memcpy(&trailer, record + r.Length - 4, 4);
  EXPECT_EQ(r.Length, trailer);
  EXPECT_LE(r.UserSidOffset + r.UserSidLength, r.Length);
  EXPECT_LE(r.StringOffset, r.Length);
  EXPECT_LE(r.DataOffset + r.DataLength, r.Length);
  // Source name, then computer name, each ending with a NUL unit before the SID.
  size_t at = sizeof(EVENTLOGRECORD);
  for (int name = 0; name < 2; ++name) {
    WCHAR unit = 1;
    while (at + 2 <= r.Length && (std::memcpy(&unit, record + at, 2), unit != 0)) at += 2;
    ASSERT_LT(at, r.Length) << "name " << name << " has no terminating NUL";
    at += 2;
  }
  EXPECT_LE(at, r.UserSidLength ? r.UserSidOffset : r.Length - 4);
  // NumStrings NUL-terminated UTF-16 strings from StringOffset on, all before the data (when
  // there is any) and the closing Length.
  const DWORD stringsEnd = r.DataLength ? r.DataOffset : r.Length - 4;
  EXPECT_GE(r.StringOffset, r.UserSidOffset + r.UserSidLength);
  at = r.StringOffset;
  for (WORD i = 0; i < r.NumStrings; ++i) {
    WCHAR unit = 1;
    while (at + 2 <= stringsEnd && (std::memcpy(&unit, record + at, 2), unit != 0)) at += 2;
    ASSERT_LT(at, stringsEnd) << "string " << i << " has no terminating NUL";
    at += 2;
  }
}

// The insertion strings of a record, as ASCII (other units as '?').
std::vector<std::string> Strings(const BYTE* record) {
  EVENTLOGRECORD r;
  std::memcpy(&r, record, sizeof(r));
  std::vector<std::string> out;
  size_t at = r.StringOffset;
  for (WORD i = 0; i < r.NumStrings; ++i) {
    std::string text;
    for (WCHAR unit = 0; std::memcpy(&unit, record + at, 2), at += 2, unit != 0;) {
      text += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    out.push_back(text);
  }
  return out;
}

std::string Source(const BYTE* record) {
  std::string text;
  size_t at = sizeof(EVENTLOGRECORD);
  for (WCHAR unit = 0; std::memcpy(&unit, record + at, 2), at += 2, unit != 0;) {
    text += unit < 0x80 ? static_cast<char>(unit) : '?';
  }
  return text;
}

TEST_F(ConformanceEventLog, OpenAndCloseErrors) {
  SetLastError(kUntouched);
  EXPECT_EQ(nullptr, OpenEventLogA(NULL, NULL));
  EXPECT_LAST_ERROR(ERROR_INVALID_PARAMETER);

  SetLastError(kUntouched);
  EXPECT_FALSE(CloseEventLog(NULL));
  EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);

  // An unknown log name opens the Application log rather than failing.
  HANDLE unknown = OpenEventLogA(NULL, "SgConformanceNoSuchLog");
  EXPECT_NE(nullptr, unknown);
  if (unknown) {
    EXPECT_TRUE(CloseEventLog(unknown));
  }

  // An empty server name is the local machine.
  HANDLE local = OpenEventLogA("", "System");
  EXPECT_NE(nullptr, local);
  if (local) {
    EXPECT_TRUE(CloseEventLog(local));
  }
}

TEST_F(ConformanceEventLog, ClosedHandleIsInvalid) {
  WINE_DIFFERS("CloseEventLog succeeds on a closed handle");
  HANDLE h = OpenSystemLog();
  ASSERT_NE(nullptr, h);
  EXPECT_TRUE(CloseEventLog(h));
  SetLastError(kUntouched);
  EXPECT_FALSE(CloseEventLog(h));
  EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);
}

struct BadReadCase {
  const char* label;
  DWORD flags;
  bool nullBuffer;
  bool nullHandle;
  DWORD error;
};

class ConformanceEventLogBadReads : public ConformanceEventLog, public ::testing::WithParamInterface<BadReadCase> {};

// Refused before anything is read: the buffer and both counts stay as they were.
TEST_P(ConformanceEventLogBadReads, RefusedAndNothingWritten) {
  WINE_DIFFERS("it checks neither the flags, the buffer nor the handle");
  const BadReadCase& c = GetParam();
  HANDLE h = c.nullHandle ? NULL : OpenSystemLog();
  CanaryBuffer buffer(sizeof(EVENTLOGRECORD));
  DWORD read = kUntouched, needed = kUntouched;
  SetLastError(kUntouched);
  EXPECT_FALSE(ReadEventLogW(h, c.flags, 0, c.nullBuffer ? NULL : buffer.data(), buffer.size(), &read, &needed));
  EXPECT_LAST_ERROR(c.error);
  EXPECT_TRUE(buffer.UntouchedFrom(0));
  if (c.error == ERROR_INVALID_PARAMETER) {
    EXPECT_EQ(kUntouched, read);
    EXPECT_EQ(kUntouched, needed);
  }
  if (h) CloseEventLog(h);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ConformanceEventLogBadReads,
    ::testing::Values(BadReadCase{"NoFlags", 0, false, false, ERROR_INVALID_PARAMETER},
                      BadReadCase{"NoDirection", EVENTLOG_SEQUENTIAL_READ, false, false, ERROR_INVALID_PARAMETER},
                      BadReadCase{"NoMode", EVENTLOG_BACKWARDS_READ, false, false, ERROR_INVALID_PARAMETER},
                      BadReadCase{"BothDirections", kBackwards | EVENTLOG_FORWARDS_READ, false, false,
                                  ERROR_INVALID_PARAMETER},
                      BadReadCase{"BothModes", kBackwards | EVENTLOG_SEEK_READ, false, false, ERROR_INVALID_PARAMETER},
                      BadReadCase{"NullBuffer", kBackwards, true, false, ERROR_INVALID_PARAMETER},
                      BadReadCase{"NullHandle", kBackwards, false, true, ERROR_INVALID_HANDLE}),
    [](const ::testing::TestParamInfo<BadReadCase>& info) { return std::string(info.param.label); });

// The module's way of reading: a buffer the size of the fixed part first, then the size asked
// for. The newest record does not fit in 56 bytes; with the size asked for it comes whole.
TEST_F(ConformanceEventLog, TooSmallThenTheSizeAskedFor) {
  HANDLE h = OpenSystemLog();
  ASSERT_NE(nullptr, h);
  CanaryBuffer small(sizeof(EVENTLOGRECORD));
  DWORD read = kUntouched, needed = kUntouched;
  SetLastError(kUntouched);
  const BOOL ok = ReadEventLogW(h, kBackwards, 0, small.data(), small.size(), &read, &needed);
  if (!ok && GetLastError() == ERROR_HANDLE_EOF) {
    CloseEventLog(h);
    GTEST_SKIP() << "the System log is empty";
  }
  ASSERT_FALSE(ok);
  EXPECT_LAST_ERROR(ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(0u, read);
  EXPECT_GT(needed, sizeof(EVENTLOGRECORD));
  EXPECT_TRUE(small.UntouchedFrom(0));

  CanaryBuffer exact(needed);
  const DWORD asked = needed;
  read = needed = kUntouched;
  SetLastError(kUntouched);
  ASSERT_TRUE(ReadEventLogW(h, kBackwards, 0, exact.data(), exact.size(), &read, &needed)) << GetLastError();
  EXPECT_EQ(asked, read);
  EXPECT_EQ(0u, needed);
  EXPECT_TRUE(exact.UntouchedFrom(asked));
  CheckRecord(exact.data(), read);
  EVENTLOGRECORD r;
  std::memcpy(&r, exact.data(), sizeof(r));
  EXPECT_EQ(asked, r.Length);
  EXPECT_TRUE(CloseEventLog(h));
}

// The whole log, newest first, with a buffer that takes several records per call: record
// numbers fall by one from record to record, and the end is ERROR_HANDLE_EOF, again and again.
TEST_F(ConformanceEventLog, BackwardsToTheEnd) {
  HANDLE h = OpenSystemLog();
  ASSERT_NE(nullptr, h);
  std::vector<BYTE> buffer(0x10000);
  DWORD previous = 0;
  int records = 0;
  bool severalInOneCall = false;
  DWORD error = ERROR_SUCCESS;
  while (records < kMostRecordsChecked) {
    DWORD read = 0, needed = 0;
    SetLastError(kUntouched);
    if (!ReadEventLogW(h, kBackwards, 0, buffer.data(), static_cast<DWORD>(buffer.size()), &read, &needed)) {
      error = GetLastError();
      if (error == ERROR_INSUFFICIENT_BUFFER && needed > buffer.size()) {
        buffer.resize(needed);
        continue;
      }
      break;
    }
    ASSERT_GT(read, 0u);
    ASSERT_LE(read, buffer.size());
    int inCall = 0;
    for (DWORD at = 0; at < read;) {
      SCOPED_TRACE(records);
      CheckRecord(buffer.data() + at, read - at);
      if (HasFatalFailure()) break;
      EVENTLOGRECORD r;
      std::memcpy(&r, buffer.data() + at, sizeof(r));
      if (previous) {
        EXPECT_EQ(previous - 1, r.RecordNumber);
      }
      previous = r.RecordNumber;
      at += r.Length;
      ++inCall;
      ++records;
    }
    if (HasFatalFailure()) break;
    severalInOneCall = severalInOneCall || inCall > 1;
  }
  if (records == 0 && error == ERROR_HANDLE_EOF) {
    CloseEventLog(h);
    GTEST_SKIP() << "the System log is empty";
  }
  if (records < kMostRecordsChecked) {
    EXPECT_EQ(static_cast<DWORD>(ERROR_HANDLE_EOF), error);
    if (records > 1) {
      EXPECT_TRUE(severalInOneCall);
    }
    DWORD read = kUntouched, needed = kUntouched;
    SetLastError(kUntouched);
    EXPECT_FALSE(ReadEventLogW(h, kBackwards, 0, buffer.data(), static_cast<DWORD>(buffer.size()), &read, &needed));
    EXPECT_LAST_ERROR(ERROR_HANDLE_EOF);
  }
  EXPECT_TRUE(CloseEventLog(h));
}

// Forwards from the oldest record, record numbers rise; a seek read starts at the number given.
TEST_F(ConformanceEventLog, ForwardsAndSeek) {
  HANDLE h = OpenSystemLog();
  ASSERT_NE(nullptr, h);
  std::vector<BYTE> buffer(0x10000);
  DWORD read = 0, needed = 0;
  if (!ReadEventLogW(h, kForwards, 0, buffer.data(), static_cast<DWORD>(buffer.size()), &read, &needed)) {
    const DWORD error = GetLastError();
    CloseEventLog(h);
    if (error == ERROR_HANDLE_EOF) GTEST_SKIP() << "the System log is empty";
    FAIL() << error;
  }
  EVENTLOGRECORD first;
  CheckRecord(buffer.data(), read);
  std::memcpy(&first, buffer.data(), sizeof(first));
  if (first.Length < read) {
    EVENTLOGRECORD second;
    CheckRecord(buffer.data() + first.Length, read - first.Length);
    std::memcpy(&second, buffer.data() + first.Length, sizeof(second));
    EXPECT_EQ(first.RecordNumber + 1, second.RecordNumber);
  }

  HANDLE other = OpenSystemLog();
  ASSERT_NE(nullptr, other);
  std::vector<BYTE> seek(0x10000);
  ASSERT_TRUE(ReadEventLogW(other, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, first.RecordNumber, seek.data(),
                            static_cast<DWORD>(seek.size()), &read, &needed))
      << GetLastError();
  EVENTLOGRECORD sought;
  std::memcpy(&sought, seek.data(), sizeof(sought));
  EXPECT_EQ(first.RecordNumber, sought.RecordNumber);
  EXPECT_EQ(0, std::memcmp(buffer.data(), seek.data(), first.Length)) << "the same record, byte for byte";
  EXPECT_TRUE(CloseEventLog(other));
  EXPECT_TRUE(CloseEventLog(h));
}

// ReadEventLog's buffer may not exceed 0x7FFFF bytes: a larger one is refused before anything is
// read, and the largest allowed reads as any other.
TEST_F(ConformanceEventLog, BufferOverTheLimitIsRefused) {
  WINE_DIFFERS("it checks neither the flags, the buffer nor the handle");
  constexpr DWORD kLimit = 0x7FFFF;
  HANDLE h = OpenSystemLog();
  ASSERT_NE(nullptr, h);
  CanaryBuffer buffer(kLimit + 1);
  DWORD read = kUntouched, needed = kUntouched;
  SetLastError(kUntouched);
  EXPECT_FALSE(ReadEventLogW(h, kBackwards, 0, buffer.data(), kLimit + 1, &read, &needed));
  EXPECT_LAST_ERROR(ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(buffer.UntouchedFrom(0));

  SetLastError(kUntouched);
  if (ReadEventLogW(h, kBackwards, 0, buffer.data(), kLimit, &read, &needed)) {
    ASSERT_GT(read, 0u);
    CheckRecord(buffer.data(), read);
    EXPECT_TRUE(buffer.UntouchedFrom(read));
  } else {
    EXPECT_LAST_ERROR(ERROR_HANDLE_EOF) << "only an empty log has nothing to give";
  }
  EXPECT_TRUE(CloseEventLog(h));
}

// What the records Windows writes at the boot after an unclean shutdown always carry, wherever
// the log has them: the Kernel-Power 41 (no qualifiers; its first string the bug-check code in
// decimal, 0 without a Stop error), the EventLog 6008 (0x80001778, the shutdown's time and date
// as its first two strings) and the BugCheck 1001 (0x400003E9, the bug check and the dump's
// path as its first two strings). All are errors. Each reader compares the low 16 bits only.
TEST_F(ConformanceEventLog, UncleanShutdownRecords) {
  HANDLE h = OpenSystemLog();
  ASSERT_NE(nullptr, h);
  std::vector<BYTE> buffer(0x10000);
  int records = 0, seen41 = 0, seen6008 = 0, seen1001 = 0, withData = 0;
  while (records < kMostRecordsChecked) {
    DWORD read = 0, needed = 0;
    if (!ReadEventLogW(h, kBackwards, 0, buffer.data(), static_cast<DWORD>(buffer.size()), &read, &needed)) {
      if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed > buffer.size()) {
        buffer.resize(needed);
        continue;
      }
      break;
    }
    for (DWORD at = 0; at < read; ++records) {
      const BYTE* record = buffer.data() + at;
      CheckRecord(record, read - at);
      if (HasFatalFailure()) break;
      EVENTLOGRECORD r;
      std::memcpy(&r, record, sizeof(r));
      at += r.Length;
      if (r.DataLength) ++withData;
      const std::string source = Source(record);
      const std::vector<std::string> strings = Strings(record);
      SCOPED_TRACE(source + " " + std::to_string(r.EventID & 0xFFFF));
      if ((r.EventID & 0xFFFF) == 41 && source == "Microsoft-Windows-Kernel-Power") {
        ++seen41;
        EXPECT_EQ(41u, r.EventID);
        EXPECT_EQ(EVENTLOG_ERROR_TYPE, r.EventType);
        EXPECT_GE(strings.size(), 5u);
        if (strings.size() < 5) continue;
        EXPECT_FALSE(strings[0].empty());
        EXPECT_EQ(std::string::npos, strings[0].find_first_not_of("0123456789")) << strings[0];
        EXPECT_EQ(0u, strings[1].rfind("0x", 0)) << "the parameters in hex";
      } else if ((r.EventID & 0xFFFF) == 6008 && source == "EventLog") {
        ++seen6008;
        EXPECT_EQ(0x80001778u, r.EventID);
        EXPECT_EQ(EVENTLOG_ERROR_TYPE, r.EventType);
        EXPECT_GE(strings.size(), 2u);
      } else if ((r.EventID & 0xFFFF) == 1001 && source == "BugCheck") {
        ++seen1001;
        EXPECT_EQ(0x400003E9u, r.EventID);
        EXPECT_EQ(EVENTLOG_ERROR_TYPE, r.EventType);
        EXPECT_GE(strings.size(), 2u);
        if (strings.size() < 2) continue;
        EXPECT_EQ(0u, strings[0].rfind("0x", 0)) << strings[0];
      }
    }
    if (HasFatalFailure()) break;
  }
  EXPECT_TRUE(CloseEventLog(h));
#ifndef _WIN32
  EXPECT_EQ(1, seen41);
  EXPECT_EQ(1, seen6008);
  EXPECT_EQ(1, seen1001);
  EXPECT_EQ(1, withData);
#else
  if (seen41 + seen6008 + seen1001 == 0) GTEST_SKIP() << "no unclean shutdown in this System log";
#endif
}

}  // namespace
}  // namespace conformance
