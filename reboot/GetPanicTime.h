// Panic detection: whether the machine went down in a system crash within the last day, told
// from the System event log and the crash-dump settings. Asked once by the launcher after a
// reboot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32.h"

// Owner of one event-log handle. Read() hands out the records of one ReadEventLogW call.
class CEventLogWrapper {
 public:
  // Opens the log on the local machine; IsOpen() tells whether that worked.
  explicit CEventLogWrapper(const std::string& strLogName);
  ~CEventLogWrapper();
  CEventLogWrapper(const CEventLogWrapper&) = delete;
  CEventLogWrapper& operator=(const CEventLogWrapper&) = delete;

  bool IsOpen() const { return m_hEventLog != NULL; }

  // One read with the given flags: 0 with the records in Data()/BytesRead(), or the system's
  // error code (ERROR_INVALID_HANDLE when no log is open). The buffer starts at the size of a
  // record's fixed part and grows to what the system asks for.
  DWORD Read(DWORD dwReadFlags, DWORD dwRecordOffset);
  const BYTE* Data() const { return m_vecBuffer.data(); }
  DWORD BytesRead() const { return m_dwBytesRead; }

 private:
  HANDLE m_hEventLog;
  std::vector<BYTE> m_vecBuffer;
  DWORD m_dwBytesRead;
};

// How far back the event log is searched, and how often a log that keeps changing under the
// reader is read again before the search gives up.
const int kPanicEventRecordLimit = 1000;
const int kPanicEventLogChangedLimit = 16;

// True when `tTime` lies in the future or at most 86399 seconds before `tNow` (both seconds
// since 1970); such a time is logged and recorded as the "panic" exception information.
bool IsRecentPanicTime(int64_t tTime, int64_t tNow);

// The time generated of the newest 41 or 1001 record among the newest kPanicEventRecordLimit
// of the System log (0 when there is none), and whether a 6008 record came before it.
uint32_t GetPanicTimeFromEventLog(bool& bUnexpectedShutdownSeen);

// Whether the System log records an unclean shutdown (41, 1001 or 6008) generated after `tSince`
// (seconds since 1970): `tFound` is the newest such record's time, 0 when there is none. False
// when the log could not be read back to `tSince` (not opened, a failed read, or more than
// kPanicEventRecordLimit records since).
bool GetUncleanShutdownTimeAfter(uint32_t tSince, uint32_t& tFound);

// The path of the newest kernel dump the crash-dump settings point at, or "".
std::string GetLastKernelDump();

// True when a system crash happened within the last 86399 seconds.
bool IsRecentPanic();
