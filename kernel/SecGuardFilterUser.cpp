#include "kernel/SecGuardFilterUser.h"

#include "module/ModuleLog.h"

// Until the driver command channel is built, the device is never opened: every control
// request finds no handle and fails as it does when the driver is not open, and the service
// operations report that they are not available. The channel itself comes with the driver
// control work.

namespace {
const char* const kSgLogFile = "kernel\\SecGuardFilterUser.cpp";
const char kNotBuilt[] = "driver command channel is not available in this build";
}  // namespace

CSecGuardFilterUser::CSecGuardFilterUser() : m_hSecGuardFlt(NULL) {}

// The handle is deliberately not closed here: the driver keeps protecting after the module
// stops, and only an uninstall closes it.
CSecGuardFilterUser::~CSecGuardFilterUser() {}

bool CSecGuardFilterUser::IsHandleValid() const {
  return m_hSecGuardFlt != NULL && m_hSecGuardFlt != INVALID_HANDLE_VALUE;
}

bool CSecGuardFilterUser::OpenDriver(const std::string&, const std::string&, std::string& errText,
                                     int& errCode) {
  errCode = 0;
  qvt::CMutexLockUtil guard(&m_lock);
  errText = kNotBuilt;
  SG_LOG(3, "%s", kNotBuilt);
  return false;
}

bool CSecGuardFilterUser::UninstallDriver(const std::string&, std::string& errText) {
  qvt::CMutexLockUtil guard(&m_lock);
  errText = kNotBuilt;
  return false;
}

bool CSecGuardFilterUser::GetDriverEvent(unsigned char*, int& errCode) {
  errCode = 0;
  if (!IsHandleValid()) {
    errCode = ERROR_INVALID_HANDLE;
    return false;
  }
  return SendControl(0x220028);
}

// Each operation names its control code; the buffers and the DeviceIoControl call join with
// the driver command channel.
bool CSecGuardFilterUser::SendControl(DWORD /*code*/) {
  if (!IsHandleValid()) {
    return false;
  }
  return false;
}

bool CSecGuardFilterUser::AddSafePath(const std::string&) { return SendControl(0x22000C); }
bool CSecGuardFilterUser::AddOtherPath(const std::string&) { return SendControl(0x220010); }
bool CSecGuardFilterUser::PrepareConfig() { return true; }
bool CSecGuardFilterUser::SetProtect(bool) { return SendControl(0x220008); }
bool CSecGuardFilterUser::SetServiceProtect(bool) { return SendControl(0x220030); }
bool CSecGuardFilterUser::AddRegistryPath(const std::string&) { return SendControl(0x220034); }
bool CSecGuardFilterUser::QueryDriverFlagA(bool&) { return SendControl(0x22002C); }
bool CSecGuardFilterUser::QueryDriverFlagB(bool&) { return SendControl(0x220004); }
bool CSecGuardFilterUser::QueryDriverValue(DWORD*) { return SendControl(0x220020); }
bool CSecGuardFilterUser::SetWorkMode(int) { return SendControl(0x22001C); }
// The service query joins with the minifilter service manager; until then no service runs.
bool CSecGuardFilterUser::IsDriverRunning(const std::string&) { return false; }
bool CSecGuardFilterUser::NotifyDriver() { return SendControl(0x220190); }

IDriverSecGuard* GetDriverSecGuard() {
  CSecGuardFilterUser* pUser = CSingleton<CSecGuardFilterUser>::GetInstance();
  if (pUser == nullptr) {
    pUser = CSingleton<CSecGuardFilterUser>::NewInstance();
  }
  return pUser;
}

void ReleaseDriverSecGuard() { CSingleton<CSecGuardFilterUser>::RemoveInstance(); }
