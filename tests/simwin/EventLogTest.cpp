// The event logs as the control side fills them, read through OpenEventLogA / ReadEventLogW:
// the exact bytes of a record, the order and batching of reads, where a reader stands after
// each kind of answer, a log cleared under a reader, and the two ways of making reads fail.
#include <cstring>
#include <functional>
#include <iterator>

#include "platform/simwin/SimEventLog.h"
#include "tests/simwin/SimwinTest.h"

namespace simwintest {
namespace {

constexpr DWORD kBackwards = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ;
constexpr DWORD kForwards = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ;
// A record with the default source "simwin": 56 + 14 + 20 = 90, padded to 92, plus the length.
constexpr DWORD kOneRecord = 96;

struct Read {
  BOOL ok = FALSE;
  DWORD error = 0;
  DWORD bytes = 0;
  DWORD needed = 0;
  std::vector<EVENTLOGRECORD> records;
};

class SimwinEventLog : public SimwinTest {
 protected:
  void TearDown() override {
    EXPECT_EQ(0u, simwin::OpenEventLogHandleCount());
    SimwinTest::TearDown();
  }

  static uint32_t Add(uint32_t id, uint32_t time, const std::string& source = "", const std::string& log = "System") {
    simwin::EventLogEntry e;
    e.eventId = id;
    e.timeGenerated = time;
    e.source = source;
    return simwin::AddEventLogRecord(e, log);
  }

  static Read ReadOnce(HANDLE h, DWORD flags, DWORD size, DWORD offset = 0) {
    Read r;
    std::vector<BYTE> buffer(size ? size : 1);
    SetLastError(0xdeadbeef);
    r.ok = ReadEventLogW(h, flags, offset, buffer.data(), size, &r.bytes, &r.needed);
    r.error = r.ok ? 0 : GetLastError();
    for (DWORD at = 0; r.ok && at + sizeof(EVENTLOGRECORD) <= r.bytes;) {
      EVENTLOGRECORD rec;
      std::memcpy(&rec, buffer.data() + at, sizeof(rec));
      r.records.push_back(rec);
      if (rec.Length == 0) break;
      at += rec.Length;
    }
    return r;
  }

  static std::vector<DWORD> Numbers(const Read& r) {
    std::vector<DWORD> out;
    for (const EVENTLOGRECORD& rec : r.records) out.push_back(rec.RecordNumber);
    return out;
  }
};

std::vector<uint8_t> Utf16Bytes(const std::string& ascii) {
  std::vector<uint8_t> out;
  for (char c : ascii) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

void Put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// Every byte of one record: fixed part, names, padding and the closing length.
TEST_F(SimwinEventLog, RecordBytes) {
  Add(0x80000029, 1796104800, "Kernel");  // all 32 bits of the id are kept
  HANDLE h = OpenEventLogA(NULL, "System");
  ASSERT_NE(nullptr, h);
  std::vector<BYTE> buffer(256, 0xCC);
  DWORD read = 0, needed = 0;
  ASSERT_TRUE(ReadEventLogW(h, kBackwards, 0, buffer.data(), static_cast<DWORD>(buffer.size()), &read, &needed));

  // 56 + "Kernel\0" (14) + "SIMWIN-PC\0" (20) = 90, padded to 92, then the length: 96.
  std::vector<uint8_t> expected;
  Put32(expected, 96);          // Length
  Put32(expected, 0x654c664c);  // Reserved
  Put32(expected, 1);           // RecordNumber
  Put32(expected, 1796104800);  // TimeGenerated
  Put32(expected, 1796104800);  // TimeWritten
  Put32(expected, 0x80000029);  // EventID
  expected.insert(expected.end(), {1, 0, 0, 0, 0, 0, 0, 0});  // error (41 in the low half), no strings
  Put32(expected, 0);   // ClosingRecordNumber
  Put32(expected, 92);  // StringOffset
  Put32(expected, 0);   // UserSidLength
  Put32(expected, 92);  // UserSidOffset
  Put32(expected, 0);   // DataLength
  Put32(expected, 92);  // DataOffset
  for (const char* name : {"Kernel", simwin::kEventLogComputerName}) {
    const std::vector<uint8_t> text = Utf16Bytes(name);
    expected.insert(expected.end(), text.begin(), text.end());
  }
  expected.insert(expected.end(), {0, 0});
  Put32(expected, 96);
  EXPECT_EQ(96u, read);
  EXPECT_EQ(0u, needed);
  EXPECT_EQ(expected, std::vector<uint8_t>(buffer.begin(), buffer.begin() + 96));
  EXPECT_EQ(0xCC, buffer[96]) << "nothing past the record";
  EXPECT_TRUE(CloseEventLog(h));
}

// Strings follow the names at a DWORD boundary, one after another; the data follows them at
// once, and the padding comes after the data.
TEST_F(SimwinEventLog, RecordBytesWithStringsAndData) {
  simwin::EventLogEntry e;
  e.eventId = 7;
  e.timeGenerated = 1000;
  e.source = "Src";
  e.strings = {"ab", "c"};
  e.data = {1, 2, 3};
  simwin::AddEventLogRecord(e);
  HANDLE h = OpenEventLogA(NULL, "System");
  ASSERT_NE(nullptr, h);
  std::vector<BYTE> buffer(256, 0xCC);
  DWORD read = 0, needed = 0;
  ASSERT_TRUE(ReadEventLogW(h, kBackwards, 0, buffer.data(), static_cast<DWORD>(buffer.size()), &read, &needed));

  // 56 + "Src\0" (8) + "SIMWIN-PC\0" (20) = 84; "ab\0" "c\0" to 94; 3 bytes of data to 97,
  // padded to 100, then the length: 104.
  std::vector<uint8_t> expected;
  Put32(expected, 104);
  Put32(expected, 0x654c664c);
  Put32(expected, 1);
  Put32(expected, 1000);
  Put32(expected, 1000);
  Put32(expected, 7);
  expected.insert(expected.end(), {4, 0, 2, 0, 0, 0, 0, 0});  // information, two strings
  Put32(expected, 0);   // ClosingRecordNumber
  Put32(expected, 84);  // StringOffset
  Put32(expected, 0);   // UserSidLength
  Put32(expected, 84);  // UserSidOffset
  Put32(expected, 3);   // DataLength
  Put32(expected, 94);  // DataOffset
  for (const char* text : {"Src", simwin::kEventLogComputerName, "ab", "c"}) {
    const std::vector<uint8_t> bytes = Utf16Bytes(text);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  }
  expected.insert(expected.end(), {1, 2, 3, 0, 0, 0});
  Put32(expected, 104);
  EXPECT_EQ(104u, read);
  EXPECT_EQ(expected, std::vector<uint8_t>(buffer.begin(), buffer.begin() + 104));
  EXPECT_EQ(0xCC, buffer[104]) << "nothing past the record";
  EXPECT_TRUE(CloseEventLog(h));
}

// What the boot after an unclean shutdown finds in the System log: a Kernel-Power 41 and an
// EventLog 6008 after any, a BugCheck 1001 after a Stop error, all with the boot's time; 41
// carries the bug-check code (0 without one) and 6008 the time of the shutdown.
TEST_F(SimwinEventLog, TheBootAfterAnUncleanShutdown) {
  struct Case {
    const char* label;
    bool stopError;
    std::vector<uint32_t> ids;
    const char* code41;
  } cases[] = {{"PowerLossOrReset", false, {41, 0x80001778}, "0"},
               {"StopError", true, {41, 0x80001778, 0x400003E9}, "209"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    simwin::ResetMachine(Dir());
    Add(7036, 1796100000);  // an older record stays where it is
    simwin::UncleanShutdown shutdown;
    shutdown.shutdownTime = 1796139792;  // 2026-12-01T15:43:12Z
    shutdown.bootTime = shutdown.shutdownTime + 40;
    shutdown.stopError = c.stopError;
    EXPECT_EQ("", simwin::RecordBootAfterUncleanShutdown(shutdown)) << "no dump asked for";
    const std::vector<simwin::EventLogEntry> records = simwin::EventLogRecords();
    ASSERT_EQ(c.ids.size() + 1, records.size());
    EXPECT_EQ(7036u, records[0].eventId);
    for (size_t i = 0; i < c.ids.size(); ++i) {
      const simwin::EventLogEntry& r = records[i + 1];
      EXPECT_EQ(c.ids[i], r.eventId);
      EXPECT_EQ(shutdown.bootTime, r.timeGenerated) << "stamped at boot, not at the shutdown";
      EXPECT_EQ(EVENTLOG_ERROR_TYPE, r.eventType);
    }
    const simwin::EventLogEntry& power = records[1];
    EXPECT_EQ("Microsoft-Windows-Kernel-Power", power.source);
    EXPECT_EQ(63u, power.eventCategory);
    ASSERT_EQ(7u, power.strings.size());
    EXPECT_EQ(c.code41, power.strings[0]);
    EXPECT_EQ(c.stopError ? "0x2" : "0x0", power.strings[2]);
    const simwin::EventLogEntry& unexpected = records[2];
    EXPECT_EQ("EventLog", unexpected.source);
    EXPECT_EQ((std::vector<std::string>{"3:43:12 PM", "12/1/2026"}), unexpected.strings);
    if (c.stopError) {
      EXPECT_EQ("BugCheck", records[3].source);
      ASSERT_EQ(3u, records[3].strings.size());
      EXPECT_EQ("0x000000d1 (0x0000000000000000, 0x0000000000000002, 0x0000000000000000, 0xfffff80512345678)",
                records[3].strings[0]);
    }
  }
}

// Without a source, the events Windows writes after an unclean shutdown get that source, its
// type and its qualifiers; an id that has qualifiers, or a record with a source, keeps its id.
TEST_F(SimwinEventLog, WellKnownEventsGetTheirSourceAndType) {
  struct Case {
    uint32_t id;
    const char* given;
    uint32_t stored;
    const char* source;
    uint16_t type;
  } cases[] = {{41, "", 41, "Microsoft-Windows-Kernel-Power", EVENTLOG_ERROR_TYPE},
               {1001, "", 0x400003E9, "BugCheck", EVENTLOG_ERROR_TYPE},
               {6008, "", 0x80001778, "EventLog", EVENTLOG_ERROR_TYPE},
               {0x80001778, "", 0x80001778, "EventLog", EVENTLOG_ERROR_TYPE},
               {1001, "Custom", 1001, "Custom", EVENTLOG_ERROR_TYPE},
               {7036, "", 7036, "simwin", EVENTLOG_INFORMATION_TYPE}};
  for (const Case& c : cases) Add(c.id, 100, c.given);
  const std::vector<simwin::EventLogEntry> records = simwin::EventLogRecords();
  ASSERT_EQ(std::size(cases), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(cases[i].id);
    EXPECT_EQ(cases[i].stored, records[i].eventId);
    EXPECT_EQ(cases[i].source, records[i].source);
    EXPECT_EQ(cases[i].type, records[i].eventType);
    EXPECT_EQ(i + 1, records[i].recordNumber);
    EXPECT_EQ(100u, records[i].timeWritten);
  }
}

// Newest first, as many whole records as fit, and a record that does not fit stays the next one.
TEST_F(SimwinEventLog, BackwardsInBatches) {
  for (uint32_t i = 1; i <= 5; ++i) Add(7000 + i, 1000 + i, "Src");  // 56 + 8 + 20 -> 84 + 4 = 88 bytes each
  HANDLE h = OpenEventLogA(NULL, "System");
  ASSERT_NE(nullptr, h);

  Read r = ReadOnce(h, kBackwards, 56);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), r.error);
  EXPECT_EQ(88u, r.needed);
  EXPECT_EQ(0u, r.bytes);

  r = ReadOnce(h, kBackwards, 2 * 88 + 87);  // two fit, the third does not
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(2u * 88, r.bytes);
  EXPECT_EQ((std::vector<DWORD>{5, 4}), Numbers(r));
  EXPECT_EQ(7005u, r.records[0].EventID);
  EXPECT_EQ(1005u, r.records[0].TimeGenerated);

  r = ReadOnce(h, kBackwards, 4096);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ((std::vector<DWORD>{3, 2, 1}), Numbers(r));

  for (int i = 0; i < 2; ++i) {
    r = ReadOnce(h, kBackwards, 4096);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(static_cast<DWORD>(ERROR_HANDLE_EOF), r.error);
    EXPECT_EQ(0u, r.bytes);
  }
  EXPECT_TRUE(CloseEventLog(h));
}

TEST_F(SimwinEventLog, ForwardsSeekAndRecordsAddedWhileReading) {
  for (uint32_t i = 1; i <= 3; ++i) Add(i, i);
  HANDLE forwards = OpenEventLogA(NULL, "System");
  HANDLE backwards = OpenEventLogA(NULL, "System");
  ASSERT_NE(nullptr, forwards);
  ASSERT_NE(nullptr, backwards);
  EXPECT_EQ((std::vector<DWORD>{1, 2, 3}), Numbers(ReadOnce(forwards, kForwards, 4096)));
  EXPECT_EQ((std::vector<DWORD>{3}), Numbers(ReadOnce(backwards, kBackwards, kOneRecord)));

  Add(4, 4);
  // The forwards reader goes on to the new record; the backwards one never meets it.
  EXPECT_EQ((std::vector<DWORD>{4}), Numbers(ReadOnce(forwards, kForwards, 4096)));
  EXPECT_EQ((std::vector<DWORD>{2, 1}), Numbers(ReadOnce(backwards, kBackwards, 4096)));

  // A seek read starts at the number given and moves the reader there.
  EXPECT_EQ((std::vector<DWORD>{2, 1}), Numbers(ReadOnce(forwards, EVENTLOG_SEEK_READ | EVENTLOG_BACKWARDS_READ, 4096, 2)));
  EXPECT_EQ((std::vector<DWORD>{2, 3, 4}), Numbers(ReadOnce(backwards, kForwards, 4096))) << "on from record 1";
  for (DWORD missing : {0u, 5u}) {
    const Read r = ReadOnce(forwards, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 4096, missing);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), r.error) << missing;
  }
  EXPECT_TRUE(CloseEventLog(forwards));
  EXPECT_TRUE(CloseEventLog(backwards));
}

TEST_F(SimwinEventLog, LogNamesAndServers) {
  Add(1, 1, "", "System");
  Add(2, 2, "", "Application");
  struct Case {
    const char* server;
    const char* name;
    DWORD firstId;  // 0: the open fails
    DWORD error;
  } cases[] = {
      {nullptr, "System", 1, 0},
      {nullptr, "SYSTEM", 1, 0},
      {"", "system", 1, 0},
      {"\\\\SIMWIN-PC", "System", 1, 0},
      {"simwin-pc", "System", 1, 0},
      {nullptr, "Application", 2, 0},
      {nullptr, "Security", 2, 0},  // not modelled: it falls back like any unknown name
      {nullptr, "NoSuchLog", 2, 0},
      {"OtherHost", "System", 0, RPC_S_SERVER_UNAVAILABLE},
      {nullptr, nullptr, 0, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server ? c.server : "(null)") + " " + (c.name ? c.name : "(null)"));
    SetLastError(0xdeadbeef);
    HANDLE h = OpenEventLogA(c.server, c.name);
    if (!c.firstId) {
      EXPECT_EQ(nullptr, h);
      EXPECT_EQ(c.error, GetLastError());
      continue;
    }
    ASSERT_NE(nullptr, h);
    const Read r = ReadOnce(h, kBackwards, 4096);
    ASSERT_EQ(1u, r.records.size());
    EXPECT_EQ(c.firstId, r.records[0].EventID);
    EXPECT_TRUE(CloseEventLog(h));
  }
}

// Cleared under a reader: one ERROR_EVENTLOG_FILE_CHANGED, then the new log from its end.
TEST_F(SimwinEventLog, ClearedUnderAReader) {
  for (uint32_t i = 1; i <= 3; ++i) Add(i, i);
  HANDLE h = OpenEventLogA(NULL, "System");
  ASSERT_NE(nullptr, h);
  EXPECT_EQ((std::vector<DWORD>{3}), Numbers(ReadOnce(h, kBackwards, kOneRecord)));
  simwin::ClearEventLogRecords();
  Add(40, 40);
  Add(41, 41);

  Read r = ReadOnce(h, kBackwards, 4096);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(static_cast<DWORD>(ERROR_EVENTLOG_FILE_CHANGED), r.error);
  r = ReadOnce(h, kBackwards, 4096);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ((std::vector<DWORD>{2, 1}), Numbers(r)) << "numbering starts again";
  EXPECT_EQ(41u, r.records[0].EventID);

  HANDLE fresh = OpenEventLogA(NULL, "System");
  EXPECT_TRUE(ReadOnce(fresh, kBackwards, 4096).ok) << "a handle opened after the clear is not told";
  EXPECT_TRUE(CloseEventLog(fresh));
  EXPECT_TRUE(CloseEventLog(h));
}

// Both ways of failing reads leave the reader where it was.
TEST_F(SimwinEventLog, FailedReadsDoNotMoveTheReader) {
  for (uint32_t i = 1; i <= 3; ++i) Add(i, i);
  struct Case {
    const char* label;
    std::function<void()> arm;
    int failures;
  } cases[] = {
      {"FailEventLogReads", [] { simwin::FailEventLogReads(2); }, 2},
      {"AddFault", [] { simwin::AddFault({"ReadEventLogW", {}, ERROR_EVENTLOG_FILE_CHANGED, 2}); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HANDLE h = OpenEventLogA(NULL, "System");
    ASSERT_NE(nullptr, h);
    EXPECT_EQ((std::vector<DWORD>{3}), Numbers(ReadOnce(h, kBackwards, kOneRecord)));
    c.arm();
    for (int i = 0; i < c.failures; ++i) {
      const Read r = ReadOnce(h, kBackwards, 4096);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(static_cast<DWORD>(ERROR_EVENTLOG_FILE_CHANGED), r.error);
      EXPECT_EQ(0u, r.bytes);
    }
    EXPECT_EQ((std::vector<DWORD>{2, 1}), Numbers(ReadOnce(h, kBackwards, 4096)));
    EXPECT_TRUE(CloseEventLog(h));
  }
}

TEST_F(SimwinEventLog, ReadsThatFailForEverUntilStopped) {
  Add(1, 1);
  HANDLE h = OpenEventLogA(NULL, "System");
  simwin::FailEventLogReads(-1);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(static_cast<DWORD>(ERROR_EVENTLOG_FILE_CHANGED), ReadOnce(h, kBackwards, 4096).error);
  simwin::FailEventLogReads(0);
  EXPECT_EQ((std::vector<DWORD>{1}), Numbers(ReadOnce(h, kBackwards, 4096)));
  simwin::FailEventLogReads(1, ERROR_EVENTLOG_FILE_CORRUPT);
  EXPECT_EQ(static_cast<DWORD>(ERROR_EVENTLOG_FILE_CORRUPT), ReadOnce(h, kBackwards, 4096).error);
  EXPECT_TRUE(CloseEventLog(h));
}

TEST_F(SimwinEventLog, CallsAreRecordedAndHandlesKeepTheirKind) {
  Add(1, 1);
  simwin::ClearCalls();
  HANDLE log = OpenEventLogA(NULL, "System");
  ReadOnce(log, kBackwards, 56);
  const std::vector<simwin::CallRecord> opens = simwin::CallsOf("OpenEventLogA");
  ASSERT_EQ(1u, opens.size());
  EXPECT_EQ((simwin::CallArgs{{"server", ""}, {"name", "System"}}), opens[0].args);
  const std::vector<simwin::CallRecord> reads = simwin::CallsOf("ReadEventLogW");
  ASSERT_EQ(1u, reads.size());
  EXPECT_EQ(static_cast<uint32_t>(ERROR_INSUFFICIENT_BUFFER), reads[0].result);
  EXPECT_EQ("9", reads[0].args[1].second);
  EXPECT_EQ("56", reads[0].args[3].second);

  // An event-log handle is not a file, nor the other way round.
  HANDLE file = CreateFileA("C:\\x.txt", GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(CloseEventLog(file));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  DWORD read = 0, needed = 0;
  BYTE buffer[64];
  EXPECT_FALSE(ReadEventLogW(file, kBackwards, 0, buffer, sizeof(buffer), &read, &needed));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_EQ(1u, simwin::OpenEventLogHandleCount());
  EXPECT_TRUE(CloseEventLog(log));
  EXPECT_EQ(0u, simwin::OpenHandleCount());
}

TEST_F(SimwinEventLog, AFreshMachineHasEmptyLogs) {
  Add(1, 1);
  simwin::FailEventLogReads(-1);
  simwin::ResetMachine(Dir());
  EXPECT_TRUE(simwin::EventLogRecords("System").empty());
  HANDLE h = OpenEventLogA(NULL, "System");
  EXPECT_EQ(static_cast<DWORD>(ERROR_HANDLE_EOF), ReadOnce(h, kBackwards, 4096).error);
  EXPECT_TRUE(CloseEventLog(h));
  EXPECT_EQ(0u, simwin::AddEventLogRecord({}, "NoSuchLog"));
}

}  // namespace
}  // namespace simwintest
