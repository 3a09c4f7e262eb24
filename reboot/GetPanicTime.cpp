#include "reboot/GetPanicTime.h"

#include <cstring>

#include "host/FileUtil.h"
#include "host/Mt.h"
#include "host/TimeUtil.h"
#include "module/ModuleLog.h"

namespace {

const char* const kSgLogFile = "GetPanicTime.cpp";

const char kCrashControlKey[] = "SYSTEM\\CurrentControlSet\\Control\\CrashControl";
const DWORD kPathBufferSize = 1024;
const int64_t kRecentSeconds = 86399;

// Windows writes no record anywhere near this; a larger size asked for is not believed.
const DWORD kLargestRecord = 1024 * 1024;
// Growing the buffer is retried this often within one read, for a log that changes between.
const int kReadAttempts = 4;

const WORD kEventKernelPower = 41;
const WORD kEventBugCheck = 1001;
const WORD kEventUnexpectedShutdown = 6008;

// A registry text of the crash-control key with its environment strings expanded; "" when the
// value is missing, too long for the buffers, or its expansion does not fit.
std::string ReadExpandedPath(const char* pszValueName) {
  char szRaw[kPathBufferSize];
  DWORD dwSize = sizeof(szRaw);
  if (RegGetValueA(HKEY_LOCAL_MACHINE, kCrashControlKey, pszValueName,
                   RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, NULL, szRaw, &dwSize) != ERROR_SUCCESS) {
    return std::string();
  }
  szRaw[kPathBufferSize - 1] = '\0';
  char szExpanded[kPathBufferSize];
  DWORD dwLength = ExpandEnvironmentStringsA(szRaw, szExpanded, sizeof(szExpanded));
  if (dwLength == 0 || dwLength > sizeof(szExpanded)) {
    return std::string();
  }
  return szExpanded;
}

ULONGLONG FileTimeValue(const FILETIME& ft) {
  return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// The newest "*.dmp" file of the folder, with its path, or "".
std::string NewestDumpIn(std::string strDir) {
  if (strDir.empty()) {
    return std::string();
  }
  if (strDir[strDir.size() - 1] != '\\') {
    strDir += "\\";
  }
  WIN32_FIND_DATAA data;
  HANDLE hFind = FindFirstFileA((strDir + "*.dmp").c_str(), &data);
  if (hFind == INVALID_HANDLE_VALUE) {
    return std::string();
  }
  std::string strNewest;
  ULONGLONG ullNewest = 0;
  do {
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      continue;
    }
    ULONGLONG ullWritten = FileTimeValue(data.ftLastWriteTime);
    if (strNewest.empty() || ullWritten > ullNewest) {
      data.cFileName[MAX_PATH - 1] = '\0';
      strNewest = data.cFileName;
      ullNewest = ullWritten;
    }
  } while (FindNextFileA(hFind, &data));
  FindClose(hFind);
  return strNewest.empty() ? std::string() : strDir + strNewest;
}

}  // namespace

CEventLogWrapper::CEventLogWrapper(const std::string& strLogName)
    : m_hEventLog(NULL), m_vecBuffer(sizeof(EVENTLOGRECORD)), m_dwBytesRead(0) {
  m_hEventLog = OpenEventLogA(NULL, strLogName.c_str());
  if (m_hEventLog == NULL) {
    SG_LOG(3, "OpenEventLog :%s error:%d", strLogName.c_str(), static_cast<int>(GetLastError()));
  }
}

CEventLogWrapper::~CEventLogWrapper() {
  if (m_hEventLog != NULL) {
    CloseEventLog(m_hEventLog);
  }
}

DWORD CEventLogWrapper::Read(DWORD dwReadFlags, DWORD dwRecordOffset) {
  m_dwBytesRead = 0;
  if (m_hEventLog == NULL) {
    return ERROR_INVALID_HANDLE;
  }
  for (int i = 0; i < kReadAttempts; ++i) {
    DWORD dwRead = 0;
    DWORD dwNeeded = 0;
    DWORD dwSize = static_cast<DWORD>(m_vecBuffer.size());
    if (ReadEventLogW(m_hEventLog, dwReadFlags, dwRecordOffset, m_vecBuffer.data(), dwSize, &dwRead, &dwNeeded)) {
      m_dwBytesRead = dwRead <= dwSize ? dwRead : dwSize;
      return ERROR_SUCCESS;
    }
    DWORD dwError = GetLastError();
    // Only a size that is larger and believable is worth another call.
    if (dwError != ERROR_INSUFFICIENT_BUFFER || dwNeeded <= dwSize || dwNeeded > kLargestRecord) {
      return dwError;
    }
    m_vecBuffer.resize(dwNeeded);
  }
  return ERROR_INSUFFICIENT_BUFFER;
}

bool IsRecentPanicTime(int64_t tTime, int64_t tNow) {
  if (tTime <= tNow && tNow - tTime > kRecentSeconds) {
    return false;
  }
  SG_LOG(3, "os panic time is %u", static_cast<unsigned>(tTime));
  CMtIntf::AddExceptonInfo("panic", static_cast<uint64_t>(tTime), false, true);
  return true;
}

namespace {

// How a walk through the log ended.
enum WalkEnd {
  WALK_STOPPED,     // the visitor had seen enough
  WALK_LOG_END,     // every record was read
  WALK_INCOMPLETE,  // a read failed, the log kept changing, or the record limit was reached
};

// Hands the open log's records to `visit`, newest first, until it returns false, the log ends,
// kPanicEventRecordLimit records have been read, or a read fails.
template <class Visit>
WalkEnd WalkBackwards(CEventLogWrapper& eventLog, Visit visit) {
  int nRecords = 0;
  int nChanged = 0;
  while (nRecords < kPanicEventRecordLimit) {
    DWORD dwError = eventLog.Read(EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0);
    if (dwError == ERROR_EVENTLOG_FILE_CHANGED) {
      // Read on, but not for ever: each of these reads hands out no record.
      if (++nChanged > kPanicEventLogChangedLimit) {
        return WALK_INCOMPLETE;
      }
      continue;
    }
    if (dwError == ERROR_HANDLE_EOF) {
      return WALK_LOG_END;
    }
    if (dwError != ERROR_SUCCESS) {
      return WALK_INCOMPLETE;
    }
    const BYTE* pData = eventLog.Data();
    DWORD dwBytes = eventLog.BytesRead();
    DWORD dwOffset = 0;
    int nInRead = 0;
    while (nRecords < kPanicEventRecordLimit && dwBytes - dwOffset >= sizeof(EVENTLOGRECORD)) {
      EVENTLOGRECORD record;
      std::memcpy(&record, pData + dwOffset, sizeof(record));
      // A record that does not fit what was read ends the walk through this read.
      if (record.Length < sizeof(EVENTLOGRECORD) || record.Length > dwBytes - dwOffset) {
        break;
      }
      dwOffset += record.Length;
      ++nRecords;
      ++nInRead;
      if (!visit(record)) {
        return WALK_STOPPED;
      }
    }
    if (nInRead == 0) {
      return WALK_INCOMPLETE;  // a read that hands out nothing would never end
    }
  }
  return WALK_INCOMPLETE;
}

bool IsUncleanShutdownEvent(unsigned nId) {
  return nId == kEventUnexpectedShutdown || nId == kEventKernelPower || nId == kEventBugCheck;
}

}  // namespace

uint32_t GetPanicTimeFromEventLog(bool& bUnexpectedShutdownSeen) {
  bUnexpectedShutdownSeen = false;
  CEventLogWrapper eventLog("System");
  if (!eventLog.IsOpen()) {
    SG_LOG(3, "init event log fail");
    return 0;
  }
  uint32_t nPanicTime = 0;
  WalkBackwards(eventLog, [&](const EVENTLOGRECORD& record) {
    unsigned nId = record.EventID & 0xFFFF;
    if (nId == kEventUnexpectedShutdown) {
      bUnexpectedShutdownSeen = true;
      SG_LOG(4, "read event %u at time %u", nId, static_cast<unsigned>(record.TimeGenerated));
    } else if (nId == kEventKernelPower || nId == kEventBugCheck) {
      SG_LOG(4, "read event %u at time %u", nId, static_cast<unsigned>(record.TimeGenerated));
      nPanicTime = record.TimeGenerated;
      return false;
    }
    return true;
  });
  return nPanicTime;
}

bool GetUncleanShutdownTimeAfter(uint32_t tSince, uint32_t& tFound) {
  tFound = 0;
  CEventLogWrapper eventLog("System");
  if (!eventLog.IsOpen()) {
    return false;
  }
  const WalkEnd end = WalkBackwards(eventLog, [&](const EVENTLOGRECORD& record) {
    // Records come newest first: one from before `tSince` ends the search.
    if (record.TimeGenerated <= tSince) {
      return false;
    }
    if (IsUncleanShutdownEvent(record.EventID & 0xFFFF)) {
      tFound = record.TimeGenerated;
      return false;
    }
    return true;
  });
  return end != WALK_INCOMPLETE;
}

std::string GetLastKernelDump() {
  DWORD dwEnabled = 0;
  DWORD dwSize = sizeof(dwEnabled);
  if (RegGetValueA(HKEY_LOCAL_MACHINE, kCrashControlKey, "CrashDumpEnabled", RRF_RT_REG_DWORD, NULL, &dwEnabled,
                   &dwSize) != ERROR_SUCCESS) {
    return std::string();
  }
  if (dwEnabled == 1 || dwEnabled == 2 || dwEnabled == 7) {
    std::string strDumpFile = ReadExpandedPath("DumpFile");
    if (!strDumpFile.empty() && PathFileExistsA(strDumpFile.c_str())) {
      return strDumpFile;
    }
  }
  return NewestDumpIn(ReadExpandedPath("MinidumpDir"));
}

bool IsRecentPanic() {
  int64_t tNow = qvt::CTimeUtil::GetCurrentDataTime().ToTime_t();
  bool bUnexpectedShutdownSeen = false;
  uint32_t nPanicTime = GetPanicTimeFromEventLog(bUnexpectedShutdownSeen);
  if (nPanicTime != 0 && IsRecentPanicTime(nPanicTime, tNow)) {
    return true;
  }
  if (!bUnexpectedShutdownSeen) {
    SG_LOG(4, "not find unexpected shutdown event");
    CMtIntf::AddExceptonInfo("self_guard_error", 15, false, true);
  }
  std::string strDump = GetLastKernelDump();
  if (strDump.empty()) {
    return false;
  }
  SG_LOG(4, "last kernel dump path is %s", strDump.c_str());
  return IsRecentPanicTime(qvt::CFileUtil::GetFileLastModifiedTime(strDump).ToTime_t(), tNow);
}
