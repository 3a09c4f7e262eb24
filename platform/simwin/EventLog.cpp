// The event logs: OpenEventLogA, ReadEventLogW and CloseEventLog over the machine's System and
// Application logs, with records laid out byte for byte as Windows hands them out.
//
// What Windows does and this follows:
// - A log name other than one of the machine's logs opens the Application log (the event log
//   service falls back to it); a NULL name is ERROR_INVALID_PARAMETER. A server other than the
//   local machine cannot be reached (RPC_S_SERVER_UNAVAILABLE).
// - Reads are sequential (from where the handle's last read ended; the first one from the
//   newest record backwards or the oldest forwards) or seek reads from a record number. A call
//   hands out as many whole records as fit; when not even the first fits it fails with
//   ERROR_INSUFFICIENT_BUFFER and the record's size in *pnMinNumberOfBytesNeeded, and the
//   handle stays where it was. Past the last record it fails with ERROR_HANDLE_EOF.
// - A log cleared while a handle has it open answers that handle's next read with
//   ERROR_EVENTLOG_FILE_CHANGED; the handle then reads the new log from its end.
// - A buffer larger than 0x7FFFF bytes is refused with ERROR_INVALID_PARAMETER.
// Not modelled: the Security log's privilege check (it opens the Application log here), user
// SIDs (records carry none), message files, backup logs.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/simwin/Machine.h"
#include "platform/simwin/SimEventLog.h"

namespace simwin {

const char kEventLogComputerName[] = "SIMWIN-PC";

namespace detail {

struct EventLog {
  std::string name;
  std::vector<EventLogEntry> records;  // oldest first, record numbers ascending by one
  uint32_t nextRecordNumber = 1;
  uint64_t generation = 0;  // bumped when the log is cleared
};

struct EventLogState {
  std::vector<EventLog> logs;
  int failReads = 0;  // < 0: every read
  uint32_t failError = ERROR_EVENTLOG_FILE_CHANGED;
};

void InitEventLog(Machine& m) {
  m.eventLog = std::make_shared<EventLogState>();
  for (const char* name : {"System", "Application"}) {
    EventLog log;
    log.name = name;
    m.eventLog->logs.push_back(log);
  }
}

namespace {

constexpr DWORD kRecordSignature = 0x654c664c;  // "LfLe"
constexpr size_t kApplicationLog = 1;
// ReadEventLog's documented limit on the buffer.
constexpr DWORD kMostBytesToRead = 0x7FFFF;

struct EventLogHandle final : HandleObject {
  size_t log = 0;
  uint64_t generation = 0;
  bool positioned = false;
  uint32_t lastRead = 0;  // record number of the last record handed out
  static constexpr char kKind[] = "eventlog";
  SG_TURN const char* Kind() const override { return kKind; }
};

EventLog* FindLog(Machine& m, const std::string& name) {
  for (EventLog& log : m.eventLog->logs) {
    if (EqualNoCase(log.name, name)) return &log;
  }
  return nullptr;
}

std::u16string Utf16(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    size_t extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
    if (i + extra >= text.size()) extra = 0;  // cut short: the lead byte stands for itself
    uint32_t cp = extra == 3 ? (b & 0x07u) : extra == 2 ? (b & 0x0Fu) : extra == 1 ? (b & 0x1Fu) : b;
    for (size_t k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += extra + 1;
    if (cp > 0x10FFFF) cp = 0xFFFD;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

void Put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}
size_t PutText(std::vector<uint8_t>& out, size_t at, const std::u16string& text) {
  for (char16_t c : text) {
    Put16(out, at, c);
    at += 2;
  }
  Put16(out, at, 0);
  return at + 2;
}

// The record as ReadEventLogW writes it: the fixed part, the source and computer names, then at
// the next DWORD boundary the (here always absent) SID, the strings one after another, the data,
// padding to a DWORD and the closing Length.
std::vector<uint8_t> Serialize(const EventLogEntry& e) {
  const std::u16string source = Utf16(e.source);
  const std::u16string computer = Utf16(kEventLogComputerName);
  const size_t namesEnd = sizeof(EVENTLOGRECORD) + 2 * (source.size() + 1) + 2 * (computer.size() + 1);
  const size_t sidOffset = (namesEnd + 3) & ~size_t{3};
  std::vector<std::u16string> strings;
  size_t stringBytes = 0;
  for (const std::string& text : e.strings) {
    strings.push_back(Utf16(text));
    stringBytes += 2 * (strings.back().size() + 1);
  }
  const size_t dataOffset = sidOffset + stringBytes;
  const size_t tail = (dataOffset + e.data.size() + 3) & ~size_t{3};
  const uint32_t length = static_cast<uint32_t>(tail + 4);
  std::vector<uint8_t> out(length, 0);
  Put32(out, 0, length);
  Put32(out, 4, kRecordSignature);
  Put32(out, 8, e.recordNumber);
  Put32(out, 12, e.timeGenerated);
  Put32(out, 16, e.timeWritten);
  Put32(out, 20, e.eventId);
  Put16(out, 24, e.eventType);
  Put16(out, 26, static_cast<uint16_t>(strings.size()));  // NumStrings
  Put16(out, 28, e.eventCategory);
  Put16(out, 30, 0);  // ReservedFlags
  Put32(out, 32, 0);  // ClosingRecordNumber
  Put32(out, 36, static_cast<uint32_t>(sidOffset));  // StringOffset
  Put32(out, 40, 0);                                 // UserSidLength
  Put32(out, 44, static_cast<uint32_t>(sidOffset));  // UserSidOffset
  Put32(out, 48, static_cast<uint32_t>(e.data.size()));  // DataLength
  Put32(out, 52, static_cast<uint32_t>(dataOffset));     // DataOffset
  PutText(out, PutText(out, sizeof(EVENTLOGRECORD), source), computer);
  size_t at = sidOffset;
  for (const std::u16string& text : strings) at = PutText(out, at, text);
  if (!e.data.empty()) std::memcpy(out.data() + dataOffset, e.data.data(), e.data.size());
  Put32(out, tail, length);
  return out;
}

std::string DefaultSource(uint32_t eventId) {
  switch (eventId & 0xFFFF) {
    case 41: return "Microsoft-Windows-Kernel-Power";
    case 1001: return "BugCheck";
    case 6008: return "EventLog";
    default: return "simwin";
  }
}

// The severity and customer bits the event's own source gives it, which a bare id lacks.
uint32_t DefaultQualifiers(uint32_t eventId) {
  if (eventId > 0xFFFF) return 0;
  switch (eventId) {
    case 1001: return 0x40000000u;
    case 6008: return 0x80000000u;
    default: return 0;
  }
}

uint16_t DefaultType(uint32_t eventId) {
  switch (eventId & 0xFFFF) {
    case 41:
    case 1001:
    case 6008: return EVENTLOG_ERROR_TYPE;
    default: return EVENTLOG_INFORMATION_TYPE;
  }
}

bool ValidReadFlags(DWORD flags) {
  const bool sequential = flags & EVENTLOG_SEQUENTIAL_READ, seek = flags & EVENTLOG_SEEK_READ;
  const bool forwards = flags & EVENTLOG_FORWARDS_READ, backwards = flags & EVENTLOG_BACKWARDS_READ;
  return sequential != seek && forwards != backwards;
}

struct ReadResult {
  DWORD error = ERROR_SUCCESS;
  DWORD bytesRead = 0;
  DWORD needed = 0;
};

// With the machine locked.
ReadResult Read(Machine& m, HANDLE h, DWORD flags, DWORD recordOffset, BYTE* buffer, DWORD size) {
  ReadResult r;
  auto* handle = FindHandle<EventLogHandle>(m, h);
  if (!handle) {
    r.error = ERROR_INVALID_HANDLE;
    return r;
  }
  EventLogState& state = *m.eventLog;
  if (state.failReads != 0) {
    if (state.failReads > 0) --state.failReads;
    r.error = state.failError;
    return r;
  }
  EventLog& log = state.logs[handle->log];
  if (handle->generation != log.generation) {
    handle->generation = log.generation;
    handle->positioned = false;
    r.error = ERROR_EVENTLOG_FILE_CHANGED;
    return r;
  }
  const bool backwards = flags & EVENTLOG_BACKWARDS_READ;
  const long count = static_cast<long>(log.records.size());
  const uint32_t first = count ? log.records.front().recordNumber : log.nextRecordNumber;
  // Index of the first record to hand out; outside [0, count) means none.
  long index = 0;
  if (flags & EVENTLOG_SEEK_READ) {
    index = static_cast<long>(recordOffset) - static_cast<long>(first);
    if (recordOffset < first || index >= count) {
      r.error = ERROR_INVALID_PARAMETER;
      return r;
    }
  } else if (!handle->positioned) {
    index = backwards ? count - 1 : 0;
  } else {
    index = static_cast<long>(handle->lastRead) - static_cast<long>(first) + (backwards ? -1 : 1);
    if (index >= count) index = count;   // a later record may have been added since
    if (index < -1) index = -1;
  }
  const long step = backwards ? -1 : 1;
  DWORD used = 0;
  for (; index >= 0 && index < count; index += step) {
    const std::vector<uint8_t> bytes = Serialize(log.records[static_cast<size_t>(index)]);
    if (bytes.size() > size - used) {
      if (used == 0) {
        r.error = ERROR_INSUFFICIENT_BUFFER;
        r.needed = static_cast<DWORD>(bytes.size());
        return r;
      }
      break;
    }
    std::memcpy(buffer + used, bytes.data(), bytes.size());
    used += static_cast<DWORD>(bytes.size());
    handle->positioned = true;
    handle->lastRead = log.records[static_cast<size_t>(index)].recordNumber;
  }
  if (used == 0) {
    r.error = ERROR_HANDLE_EOF;
    return r;
  }
  r.bytesRead = used;
  return r;
}

}  // namespace
}  // namespace detail

using detail::Locked;

uint32_t AddEventLogRecord(const EventLogEntry& entry, const std::string& log) {
  Locked m;
  detail::EventLog* target = detail::FindLog(*m, log);
  if (!target) return 0;
  EventLogEntry e = entry;
  if (e.source.empty()) {
    e.source = detail::DefaultSource(e.eventId);
    e.eventId |= detail::DefaultQualifiers(e.eventId);
  }
  if (e.eventType == 0) e.eventType = detail::DefaultType(e.eventId);
  e.recordNumber = target->nextRecordNumber++;
  e.timeWritten = e.timeGenerated;
  target->records.push_back(e);
  return e.recordNumber;
}

std::vector<EventLogEntry> EventLogRecords(const std::string& log) {
  Locked m;
  const detail::EventLog* target = detail::FindLog(*m, log);
  return target ? target->records : std::vector<EventLogEntry>();
}

void ClearEventLogRecords(const std::string& log) {
  Locked m;
  detail::EventLog* target = detail::FindLog(*m, log);
  if (!target) return;
  target->records.clear();
  target->nextRecordNumber = 1;
  ++target->generation;
}

void FailEventLogReads(int times, uint32_t error) {
  Locked m;
  m->eventLog->failReads = times;
  m->eventLog->failError = error;
}

size_t OpenEventLogHandleCount() {
  Locked m;
  size_t n = 0;
  for (const auto& [value, object] : m->handles) {
    if (detail::HandleAs<detail::EventLogHandle>(object.get())) ++n;
  }
  return n;
}

}  // namespace simwin

// ---------------------------------------------------------------------------------------------
// Win32
// ---------------------------------------------------------------------------------------------

SIMWIN_API HANDLE WINAPI OpenEventLogA(LPCSTR lpUNCServerName, LPCSTR lpSourceName) {
  static const char kApi[] = "OpenEventLogA";
  const std::string server = lpUNCServerName ? lpUNCServerName : "";
  const std::string name = lpSourceName ? lpSourceName : "";
  if (auto fault = simwin::EnterCall(kApi, [&] { return simwin::CallArgs{{"server", server}, {"name", name}}; })) {
    simwin::FinishCall(kApi, *fault);
    SetLastError(*fault);
    return NULL;
  }
  DWORD error = ERROR_SUCCESS;
  HANDLE result = NULL;
  std::string host = server;
  if (host.size() >= 2 && host[0] == '\\' && host[1] == '\\') host = host.substr(2);
  if (!lpSourceName) {
    error = ERROR_INVALID_PARAMETER;
  } else if (!host.empty() && !simwin::detail::EqualNoCase(host, simwin::kEventLogComputerName)) {
    error = RPC_S_SERVER_UNAVAILABLE;
  } else {
    simwin::detail::Locked m;
    auto handle = std::make_unique<simwin::detail::EventLogHandle>();
    handle->log = simwin::detail::kApplicationLog;
    for (size_t i = 0; i < m->eventLog->logs.size(); ++i) {
      if (simwin::detail::EqualNoCase(m->eventLog->logs[i].name, name)) handle->log = i;
    }
    handle->generation = m->eventLog->logs[handle->log].generation;
    result = reinterpret_cast<HANDLE>(simwin::detail::AddHandle(*m, std::move(handle)));
  }
  simwin::FinishCall(kApi, error);
  if (error != ERROR_SUCCESS) SetLastError(error);
  return result;
}

SIMWIN_API BOOL WINAPI ReadEventLogW(HANDLE hEventLog, DWORD dwReadFlags, DWORD dwRecordOffset, LPVOID lpBuffer,
                                     DWORD nNumberOfBytesToRead, DWORD* pnBytesRead,
                                     DWORD* pnMinNumberOfBytesNeeded) {
  static const char kApi[] = "ReadEventLogW";
  using simwin::detail::Num;
  simwin::detail::ReadResult r;
  if (auto fault = simwin::EnterCall(kApi, [&] {
        return simwin::CallArgs{{"handle", simwin::detail::HandleText(hEventLog)},
                                {"flags", Num(dwReadFlags)},
                                {"offset", Num(dwRecordOffset)},
                                {"size", Num(nNumberOfBytesToRead)}};
      })) {
    r.error = *fault;
  } else if (!pnBytesRead || !pnMinNumberOfBytesNeeded || !simwin::detail::ValidReadFlags(dwReadFlags) ||
             !lpBuffer || nNumberOfBytesToRead > simwin::detail::kMostBytesToRead) {
    // Checked before the call leaves the process: the out values stay as they were.
    simwin::FinishCall(kApi, ERROR_INVALID_PARAMETER);
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  } else {
    simwin::detail::Locked m;
    r = simwin::detail::Read(*m, hEventLog, dwReadFlags, dwRecordOffset, static_cast<BYTE*>(lpBuffer),
                             nNumberOfBytesToRead);
  }
  if (pnBytesRead) *pnBytesRead = r.bytesRead;
  if (pnMinNumberOfBytesNeeded) *pnMinNumberOfBytesNeeded = r.needed;
  simwin::FinishCall(kApi, r.error);
  if (r.error != ERROR_SUCCESS) {
    SetLastError(r.error);
    return FALSE;
  }
  return TRUE;
}

SIMWIN_API BOOL WINAPI CloseEventLog(HANDLE hEventLog) {
  static const char kApi[] = "CloseEventLog";
  if (auto fault = simwin::EnterCall(kApi, [&] {
        return simwin::CallArgs{{"handle", simwin::detail::HandleText(hEventLog)}};
      })) {
    simwin::FinishCall(kApi, *fault);
    SetLastError(*fault);
    return FALSE;
  }
  return simwin::detail::CloseHandleOfKind(kApi, hEventLog, [](const simwin::detail::HandleObject* o) {
    return simwin::detail::HandleAs<simwin::detail::EventLogHandle>(o) != nullptr;
  });
}
