#include "kernel/SecGuardFilterUser.h"

#include <cstring>
#include <vector>

#include "host/ProcessUtil.h"
#include "host/ToolUtil.h"
#include "kernel/MiniFilterServiceMgr.h"
#include "module/ModuleLog.h"
#include "platform/Turn.h"
#include "platform/SecGuardDriverInterface.h"

namespace {

const char* const kSgLogFile = "kernel\\SecGuardFilterUser.cpp";

const char kDeviceName[] = "\\\\.\\KyrSecGuard";
const char kAltitude[] = "341226";

// Length of a NUL-terminated text within `units`; `units` when there is no NUL.
size_t BoundedLength(const WCHAR* text, size_t units) {
  size_t n = 0;
  while (n < units && text[n] != 0) ++n;
  return n;
}

bool IsAsciiLetter(WCHAR c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool HasDriveLetter(const WCHAR* path) {
  return BoundedLength(path, 2) == 2 && IsAsciiLetter(path[0]) && path[1] == ':';
}

// Appends `tail` to the NUL-terminated `dest`; false when the result and its NUL do not fit.
bool Append(WCHAR* dest, size_t units, const WCHAR* tail) {
  size_t used = BoundedLength(dest, units);
  size_t add = BoundedLength(tail, units);
  if (used + add + 1 > units) return false;
  std::memcpy(dest + used, tail, add * sizeof(WCHAR));
  dest[used + add] = 0;
  return true;
}

// Closes an event on every path.
class CEventHandle {
 public:
  explicit CEventHandle(HANDLE h) : m_h(h) {}
  ~CEventHandle() {
    if (m_h != NULL) CloseHandle(m_h);
  }
  CEventHandle(const CEventHandle&) = delete;
  CEventHandle& operator=(const CEventHandle&) = delete;
  HANDLE get() const { return m_h; }
  explicit operator bool() const { return m_h != NULL; }

 private:
  HANDLE m_h;
};

// The device handle of a channel that has been destroyed (at StopWork), still open. The next
// channel of this process takes it over: a StartWork after StopWork reaches the driver it
// configured, and its removal closes the process's only handle, without which the driver could
// not unload.
std::atomic<HANDLE> g_hLeftOpen{NULL};

}  // namespace

CSecGuardFilterUser::CSecGuardFilterUser() : m_hSecGuardFlt(g_hLeftOpen.exchange(NULL)) {}

// The handle stays open: the driver keeps protecting after the module stops, and only an
// uninstall closes it. It is left for the next channel of this process.
CSecGuardFilterUser::~CSecGuardFilterUser() {
  HANDLE h = m_hSecGuardFlt.exchange(NULL);
  if (IsValid(h)) {
    g_hLeftOpen.store(h);
  }
}

bool CSecGuardFilterUser::OpenDevice() {
  HANDLE h = CreateFileA(kDeviceName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                         OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, NULL);
  // A failed open leaves nothing behind that a later open could mistake for an open device.
  m_hSecGuardFlt.store(IsValid(h) ? h : NULL);
  return IsValid(h);
}

void CSecGuardFilterUser::DropStaleHandle(const std::string& serviceName) {
  HANDLE h = m_hSecGuardFlt.load();
  if (!IsValid(h) || !CMiniFilterServiceMgr::IsServiceStopped(serviceName)) {
    return;
  }
  SG_LOG(4, "driver %s is gone, close its old handle", serviceName.c_str());
  m_hSecGuardFlt.store(NULL);
  CloseHandle(h);
}

SG_TURN bool CSecGuardFilterUser::Control(DWORD code, void* in, DWORD inSize, void* out,
                                          DWORD outSize, DWORD* returned) {
  if (returned != nullptr) *returned = 0;
  HANDLE h = m_hSecGuardFlt.load();
  if (!IsValid(h)) {
    return false;
  }
  DWORD error = 0;
  DWORD bytes = 0;
  {
    // The device is opened for overlapped I/O, so each request needs its own OVERLAPPED and
    // event: without them a request the driver pends would be reported as done.
    CEventHandle event(CreateEventA(NULL, TRUE, FALSE, NULL));
    if (!event) {
      return false;
    }
    OVERLAPPED overlapped = {};
    overlapped.hEvent = event.get();
    BOOL ok = DeviceIoControl(h, code, in, inSize, out, outSize, &bytes, &overlapped);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
      ok = GetOverlappedResult(h, &overlapped, &bytes, TRUE);
    }
    error = ok ? 0 : GetLastError();
  }
  if (error != 0) {
    SetLastError(error);  // closing the event must not hide the request's error
    return false;
  }
  if (returned != nullptr) *returned = bytes;
  return true;
}

bool CSecGuardFilterUser::OpenDriver(const std::string& serviceName, const std::string& imagePath,
                                     std::string& errText, int& errCode) {
  errCode = 0;
  qvt::CMutexLockUtil guard(&m_lock);
  DropStaleHandle(serviceName);
  if (IsHandleValid()) {
    errText = "m_hSecGuardFlt not NULL";
    return false;
  }
  if (!CMiniFilterServiceMgr::IsService(serviceName) &&
      !CMiniFilterServiceMgr::InstallService(serviceName, imagePath, kAltitude, errText, errCode)) {
    return false;
  }
  if (!CMiniFilterServiceMgr::IsServiceRunning(serviceName)) {
    if (!CMiniFilterServiceMgr::RegMiniFilterService(serviceName, kAltitude)) {
      errText = "RegMiniFilterService Fail " + serviceName;
      return false;
    }
    if (!CMiniFilterServiceMgr::StartService(serviceName, errText, errCode)) {
      return false;
    }
  }
  if (OpenDevice()) {
    qvt::CToolUtil::msleep(50);
    AddServicePid();
    return true;
  }
  DWORD error = GetLastError();
  errCode = static_cast<int>(error);
  errText = "open driver fail, error code is " + std::to_string(errCode);
  qvt::CLogMessage::GetInstance()->WriteLogMessage(errText, qvt::QVT_LOG_WARN);
  return false;
}

bool CSecGuardFilterUser::UninstallDriver(const std::string& serviceName, std::string& errText) {
  qvt::CMutexLockUtil guard(&m_lock);
  // Only a service the manager says is gone is taken as removed: one it failed to open may
  // well be running.
  if (CMiniFilterServiceMgr::IsServiceMissing(serviceName)) {
    SG_LOG(4, "UnInstallDriverExists %s", serviceName.c_str());
    return true;
  }
  // A handle from a load that has gone would refuse the unload request forever.
  DropStaleHandle(serviceName);
  if (!IsHandleValid() && !OpenDevice()) {
    char text[512];
    std::snprintf(text, sizeof text, "CreateFileA Fail %s, %lx", serviceName.c_str(),
                  static_cast<unsigned long>(GetLastError()));
    errText = text;
  } else {
    if (!SetUnloadRoutine()) {
      errText = "SetUnloadRoutine errno:" + std::to_string(static_cast<int>(GetLastError()));
      return false;
    }
    // Taken out of use before it is closed, so that requests that start from now on find no
    // handle; one already under way may still fail on the closed handle (ERROR_INVALID_HANDLE).
    HANDLE h = m_hSecGuardFlt.exchange(NULL);
    if (CloseHandle(h) != 1) {
      errText = "close handle fail, last error code is " +
                std::to_string(static_cast<unsigned long>(GetLastError()));
      m_hSecGuardFlt.store(h);
      return false;
    }
  }
  if (!CMiniFilterServiceMgr::StopService(serviceName)) {
    errText = "Driver StopService failed name:" + serviceName;
    // The driver keeps running and protecting: open its device again, so that its events and
    // switches still reach it.
    if (!IsHandleValid() && CMiniFilterServiceMgr::IsServiceRunning(serviceName) && !OpenDevice()) {
      SG_LOG(3, "reopen driver %s fail after its stop failed, error code is %lu", serviceName.c_str(),
             static_cast<unsigned long>(GetLastError()));
    }
    return false;
  }
  if (!CMiniFilterServiceMgr::UnInstallService(serviceName, errText)) {
    return false;
  }
  qvt::CToolUtil::msleep(50);
  return true;
}

SG_TURN bool CSecGuardFilterUser::GetDriverEvent(unsigned char* event, int& errCode) {
  errCode = 0;
  if (!IsHandleValid()) {
    errCode = ERROR_INVALID_HANDLE;
    return false;
  }
  DWORD returned = 0;
  if (!Control(secguard::IOCTL_GET_EVENT, NULL, 0, event,
               static_cast<DWORD>(secguard::kEventRecordSize), &returned)) {
    errCode = static_cast<int>(GetLastError());
    return false;
  }
  if (returned == 0) {
    return false;
  }
  // The caller's buffer is not cleared beforehand (most polls find no event): what a shorter
  // record leaves of it is cleared here.
  if (returned < secguard::kEventRecordSize) {
    std::memset(event + returned, 0, secguard::kEventRecordSize - returned);
  }
  return true;
}

bool CSecGuardFilterUser::SendPath(DWORD code, const std::string& dir) {
  std::string path = dir;
  if (path.empty()) {
    return false;
  }
  if (path.back() != '\\') {
    path += '\\';
  }
  WCHAR wide[secguard::kPathUnits] = {};
  // Room for the NUL is kept: every string sent carries its terminator.
  int units = MultiByteToWideChar(CP_ACP, 0, path.c_str(), static_cast<int>(path.size()), wide,
                                  static_cast<int>(secguard::kPathUnits) - 1);
  if (units <= 0) {
    return false;
  }
  WCHAR device[secguard::kPathUnits] = {};
  if (!DosPathToDevicePath(wide, device, secguard::kPathUnits)) {
    return false;
  }
  DWORD size = static_cast<DWORD>((BoundedLength(device, secguard::kPathUnits) + 1) * 2);
  if (!Control(code, device, size, NULL, 0, NULL)) {
    return false;
  }
  WCHAR nt[secguard::kPathUnits] = {};
  if (!DosPathToNtPath(wide, nt, secguard::kPathUnits)) {
    return false;
  }
  size = static_cast<DWORD>((BoundedLength(nt, secguard::kPathUnits) + 1) * 2);
  return Control(code, nt, size, NULL, 0, NULL);
}

bool CSecGuardFilterUser::DosPathToDevicePath(const WCHAR* dosPath, WCHAR* devicePath,
                                              size_t units) {
  if (dosPath == nullptr || devicePath == nullptr || units == 0 || !HasDriveLetter(dosPath)) {
    return false;
  }
  const WCHAR drive[3] = {dosPath[0], ':', 0};
  WCHAR target[secguard::kPathUnits] = {};
  if (QueryDosDeviceW(drive, target, static_cast<DWORD>(secguard::kPathUnits)) == 0) {
    return false;
  }
  target[secguard::kPathUnits - 1] = 0;
  devicePath[0] = 0;
  return Append(devicePath, units, target) && Append(devicePath, units, dosPath + 2);
}

bool CSecGuardFilterUser::DosPathToNtPath(const WCHAR* dosPath, WCHAR* ntPath, size_t units) {
  if (dosPath == nullptr || ntPath == nullptr || units == 0 || !HasDriveLetter(dosPath)) {
    return false;
  }
  const WCHAR prefix[5] = {'\\', '?', '?', '\\', 0};
  ntPath[0] = 0;
  return Append(ntPath, units, prefix) && Append(ntPath, units, dosPath);
}

bool CSecGuardFilterUser::AddSafePath(const std::string& dir) {
  return SendPath(secguard::IOCTL_ADD_SAFE_PATH, dir);
}

bool CSecGuardFilterUser::AddOtherPath(const std::string& dir) {
  return SendPath(secguard::IOCTL_ADD_OTHER_PATH, dir);
}

bool CSecGuardFilterUser::PrepareConfig() { return true; }

bool CSecGuardFilterUser::SendBool(DWORD code, bool on) {
  uint32_t value = on ? 1 : 0;
  return Control(code, &value, sizeof(value), NULL, 0, NULL);
}

bool CSecGuardFilterUser::SetProtect(bool on) { return SendBool(secguard::IOCTL_SET_PROTECT, on); }

bool CSecGuardFilterUser::SetServiceProtect(bool on) {
  return SendBool(secguard::IOCTL_SET_SERVICE_PROTECT, on);
}

bool CSecGuardFilterUser::AddRegistryPath(const std::string& registryPath) {
  if (!IsHandleValid()) {
    return false;
  }
  WCHAR wide[secguard::kPathUnits] = {};
  int units = MultiByteToWideChar(CP_ACP, 0, registryPath.c_str(),
                                  static_cast<int>(registryPath.size()), wide,
                                  static_cast<int>(secguard::kPathUnits) - 1);
  if (units <= 0) {
    return false;
  }
  DWORD size = static_cast<DWORD>((units + 1) * 2);
  return Control(secguard::IOCTL_ADD_REGISTRY_PATH, wide, size, NULL, 0, NULL);
}

bool CSecGuardFilterUser::QueryFlag(DWORD code, bool& flag) {
  uint32_t value = 0;
  if (!Control(code, NULL, 0, &value, sizeof(value), NULL)) {
    return false;
  }
  flag = value != 0;
  return true;
}

bool CSecGuardFilterUser::QueryDriverFlagA(bool& flag) {
  return QueryFlag(secguard::IOCTL_QUERY_FLAG_A, flag);
}

bool CSecGuardFilterUser::QueryDriverFlagB(bool& flag) {
  return QueryFlag(secguard::IOCTL_QUERY_FLAG_B, flag);
}

bool CSecGuardFilterUser::QueryDriverValue(DWORD* value) {
  return Control(secguard::IOCTL_QUERY_VALUE, NULL, 0, value, sizeof(DWORD), NULL);
}

bool CSecGuardFilterUser::SetWorkMode(int mode) {
  int32_t value = mode;
  return Control(secguard::IOCTL_SET_WORK_MODE, &value, sizeof(value), NULL, 0, NULL);
}

bool CSecGuardFilterUser::IsDriverRunning(const std::string& serviceName) {
  return CMiniFilterServiceMgr::IsServiceRunning(serviceName);
}

bool CSecGuardFilterUser::NotifyDriver() {
  return Control(secguard::IOCTL_NOTIFY, NULL, 0, NULL, 0, NULL);
}

bool CSecGuardFilterUser::SetUnloadRoutine() {
  return Control(secguard::IOCTL_SET_UNLOAD_ROUTINE, NULL, 0, NULL, 0, NULL);
}

bool CSecGuardFilterUser::AddServicePid() {
  if (!IsHandleValid()) {
    return false;
  }
  qvt::IProcessUtil* pProcess = qvt::GetProcessUtil();
  int64_t pid = pProcess != nullptr ? pProcess->GetServicePid() : 0;
  SG_LOG(4, "service pid is %u", static_cast<unsigned>(pid));
  if (pid <= 0) {
    return false;
  }
  if (!Control(secguard::IOCTL_ADD_SERVICE_PID, &pid, sizeof(pid), NULL, 0, NULL)) {
    SG_LOG(3, "add service pid fail");
    return false;
  }
  return true;
}

SG_TURN IDriverSecGuard* GetDriverSecGuard() {
  CSecGuardFilterUser* pUser = CSingleton<CSecGuardFilterUser>::GetInstance();
  if (pUser == nullptr) {
    pUser = CSingleton<CSecGuardFilterUser>::NewInstance();
  }
  return pUser;
}

void ReleaseDriverSecGuard() { CSingleton<CSecGuardFilterUser>::RemoveInstance(); }

bool IsDriverDeviceOpen() {
  if (CSecGuardFilterUser* pUser = CSingleton<CSecGuardFilterUser>::GetInstance()) {
    return pUser->IsDeviceOpen();
  }
  HANDLE h = g_hLeftOpen.load();
  return h != NULL && h != INVALID_HANDLE_VALUE;
}
