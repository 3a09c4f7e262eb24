#include "kernel/MiniFilterServiceMgr.h"

#include "host/StringUtil.h"
#include "host/ToolUtil.h"
#include "module/ModuleLog.h"
#include "platform/win32.h"

namespace {

const char* const kSgLogFile = "kernel\\MiniFilterServiceMgr.cpp";

const char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services\\";

// Closes a service control manager or service handle on every path.
class CScHandle {
 public:
  explicit CScHandle(SC_HANDLE h = NULL) : m_h(h) {}
  ~CScHandle() {
    if (m_h != NULL) CloseServiceHandle(m_h);
  }
  CScHandle(const CScHandle&) = delete;
  CScHandle& operator=(const CScHandle&) = delete;
  SC_HANDLE get() const { return m_h; }
  explicit operator bool() const { return m_h != NULL; }
  void reset(SC_HANDLE h) {
    if (m_h != NULL) CloseServiceHandle(m_h);
    m_h = h;
  }

 private:
  SC_HANDLE m_h;
};

// Closes a registry key on every path.
class CRegKey {
 public:
  CRegKey() : m_h(NULL) {}
  ~CRegKey() {
    if (m_h != NULL) RegCloseKey(m_h);
  }
  CRegKey(const CRegKey&) = delete;
  CRegKey& operator=(const CRegKey&) = delete;
  HKEY* out() { return &m_h; }
  HKEY get() const { return m_h; }

 private:
  HKEY m_h;
};

std::string Decimal(unsigned long value) { return std::to_string(value); }

SC_HANDLE OpenManager() { return OpenSCManagerW(NULL, NULL, SC_MANAGER_ALL_ACCESS); }

// Opens the manager and the service for the query or control `op` (its name in the log texts);
// failures are logged with the last error, a missing service only when `logMissing`.
bool OpenForOperation(const char* op, const std::string& name, bool logMissing, CScHandle& manager,
                      CScHandle& service) {
  if (name.empty()) {
    SG_LOG(3, "CMiniFilterServiceMgr::%s strServiceName empty", op);
    return false;
  }
  manager.reset(OpenManager());
  if (!manager) {
    SG_LOG(3, "CMiniFilterServiceMgr::%s OpenSCManager Fail : %lu", op,
           static_cast<unsigned long>(GetLastError()));
    return false;
  }
  service.reset(OpenServiceA(manager.get(), name.c_str(), SERVICE_ALL_ACCESS));
  if (!service) {
    DWORD error = GetLastError();
    if (logMissing || error != ERROR_SERVICE_DOES_NOT_EXIST) {
      SG_LOG(3, "CMiniFilterServiceMgr::%s OpenServiceA Fail : %lu", op,
             static_cast<unsigned long>(error));
    }
    return false;
  }
  return true;
}

bool QueryState(const char* op, SC_HANDLE service, SERVICE_STATUS& status) {
  if (!QueryServiceStatus(service, &status)) {
    SG_LOG(3, "CMiniFilterServiceMgr::%s QueryServiceStatus Fail : %lu", op,
           static_cast<unsigned long>(GetLastError()));
    return false;
  }
  return true;
}

// Failure text with the last error, logged, into the caller's text and code.
void Fail(const std::string& what, std::string& errText, int& errCode) {
  DWORD error = GetLastError();
  errCode = static_cast<int>(error);
  errText = what + Decimal(error);
  qvt::CLogMessage::GetInstance()->WriteLogMessage(errText, qvt::QVT_LOG_WARN);
}

// A REG_SZ value written as the text's bytes, without a terminating NUL.
bool SetText(HKEY key, const char* name, const std::string& text) {
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.data()),
                        static_cast<DWORD>(text.size())) == ERROR_SUCCESS;
}

bool CreateVolatileKey(const std::string& path, CRegKey& key) {
  DWORD disposition = 0;
  return RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, const_cast<LPSTR>(""),
                         REG_OPTION_VOLATILE, KEY_ALL_ACCESS, NULL, key.out(),
                         &disposition) == ERROR_SUCCESS;
}

}  // namespace

bool CMiniFilterServiceMgr::InstallService(const std::string& name, const std::string& imagePath,
                                           const std::string& altitude, std::string& errText,
                                           int& errCode) {
  if (name.empty() || imagePath.empty()) {
    SG_LOG(3, "CMiniFilterServiceMgr::InstallService empty");
    return false;
  }
  std::string path = qvt::CStringUtil::stringTrimmed(imagePath);
  if (path.empty()) {
    SG_LOG(3, "Install service error. image path is empty");
    return false;
  }
  {
    CScHandle manager(OpenManager());
    if (!manager) {
      Fail("OpenSCManager fail, error code is ", errText, errCode);
      return false;
    }
    // Dependencies are a list of names ending in an empty one.
    static const char kDependencies[] = "FltMgr\0";
    CScHandle service(CreateServiceA(manager.get(), name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                     SERVICE_FILE_SYSTEM_DRIVER, SERVICE_DEMAND_START,
                                     SERVICE_ERROR_NORMAL, path.c_str(),
                                     "FSFilter Activity Monitor", NULL, kDependencies, NULL,
                                     NULL));
    if (!service) {
      Fail("CreateServiceA fail, error code is ", errText, errCode);
      return false;
    }
  }
  return RegMiniFilterService(name, altitude);
}

bool CMiniFilterServiceMgr::RegMiniFilterService(const std::string& name,
                                                 const std::string& altitude) {
  const std::string instances = std::string(kServicesKey) + name + "\\Instances";
  const std::string instanceName = name + " Instance";
  {
    CRegKey key;
    if (!CreateVolatileKey(instances, key)) return false;
    if (!SetText(key.get(), "DefaultInstance", instanceName)) return false;
    if (RegFlushKey(key.get()) != ERROR_SUCCESS) return false;
  }
  CRegKey key;
  if (!CreateVolatileKey(instances + "\\" + instanceName, key)) return false;
  if (!SetText(key.get(), "Altitude", altitude)) return false;
  DWORD flags = 0;
  if (RegSetValueExA(key.get(), "Flags", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flags),
                     sizeof(flags)) != ERROR_SUCCESS) {
    return false;
  }
  return RegFlushKey(key.get()) == ERROR_SUCCESS;
}

bool CMiniFilterServiceMgr::StopService(const std::string& name) {
  CScHandle manager;
  CScHandle service;
  SERVICE_STATUS status = {};
  if (!OpenForOperation("StopService", name, true, manager, service) ||
      !QueryState("StopService", service.get(), status)) {
    return false;
  }
  if (status.dwCurrentState == SERVICE_STOPPED) {
    return true;
  }
  if (status.dwCurrentState != SERVICE_RUNNING && status.dwCurrentState != SERVICE_PAUSED) {
    SG_LOG(3, "CMiniFilterServiceMgr::StopService ServiceState : %lu",
           static_cast<unsigned long>(status.dwCurrentState));
    return false;
  }
  if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
    SG_LOG(3, "CMiniFilterServiceMgr::StopService ControlService Fail : %lu",
           static_cast<unsigned long>(GetLastError()));
    return false;
  }
  for (int i = 0; i < 100; ++i) {
    if (QueryServiceStatus(service.get(), &status)) {
      if (status.dwCurrentState == SERVICE_STOPPED) {
        return true;
      }
      qvt::CToolUtil::msleep(100);
    }
  }
  return false;
}

bool CMiniFilterServiceMgr::UnInstallService(const std::string& name, std::string& errText) {
  int errCode = 0;
  if (name.empty()) {
    errText = "CMiniFilterServiceMgr::UnInstallService strServiceName empty";
    SG_LOG(3, "%s", errText.c_str());
    return false;
  }
  CScHandle manager(OpenManager());
  if (!manager) {
    Fail("OpenSCManager fail, error code is ", errText, errCode);
    return false;
  }
  CScHandle service(OpenServiceA(manager.get(), name.c_str(), SERVICE_ALL_ACCESS));
  if (!service) {
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
      return true;
    }
    Fail("OpenServiceA fail, error code is ", errText, errCode);
    return false;
  }
  SERVICE_STATUS status = {};
  if (!QueryServiceStatus(service.get(), &status)) {
    Fail("QueryServiceStatus fail, error code is ", errText, errCode);
    return false;
  }
  if (status.dwCurrentState != SERVICE_STOPPED) {
    return false;
  }
  if (!DeleteService(service.get())) {
    Fail("DeleteService fail, error code is ", errText, errCode);
    return false;
  }
  return true;
}

bool CMiniFilterServiceMgr::StartService(const std::string& name, std::string& errText,
                                         int& errCode) {
  if (name.empty()) {
    SG_LOG(3, "CMiniFilterServiceMgr::StartService strServiceName empty");
    return false;
  }
  CScHandle manager(OpenManager());
  if (!manager) {
    Fail("OpenSCManager fail, error code is ", errText, errCode);
    return false;
  }
  CScHandle service(OpenServiceA(manager.get(), name.c_str(), SERVICE_ALL_ACCESS));
  if (!service) {
    Fail("OpenServiceA fail, error code is ", errText, errCode);
    return false;
  }
  if (!StartServiceW(service.get(), 0, NULL)) {
    Fail("StartService fail, error code is ", errText, errCode);
    return false;
  }
  return true;
}

bool CMiniFilterServiceMgr::IsService(const std::string& name) {
  CScHandle manager;
  CScHandle service;
  return OpenForOperation("IsService", name, false, manager, service);
}

bool CMiniFilterServiceMgr::IsServiceStopped(const std::string& name) {
  if (name.empty()) return false;
  CScHandle manager(OpenManager());
  if (!manager) return false;
  CScHandle service(OpenServiceA(manager.get(), name.c_str(), SERVICE_QUERY_STATUS));
  if (!service) return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
  SERVICE_STATUS status = {};
  return QueryServiceStatus(service.get(), &status) != FALSE &&
         status.dwCurrentState == SERVICE_STOPPED;
}

bool CMiniFilterServiceMgr::IsServiceMissing(const std::string& name) {
  if (name.empty()) return false;
  CScHandle manager(OpenManager());
  if (!manager) return false;
  CScHandle service(OpenServiceA(manager.get(), name.c_str(), SERVICE_QUERY_STATUS));
  return !service && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
}

bool CMiniFilterServiceMgr::IsServiceRunning(const std::string& name) {
  CScHandle manager;
  CScHandle service;
  SERVICE_STATUS status = {};
  return OpenForOperation("IsServiceRunning", name, false, manager, service) &&
         QueryState("IsServiceRunning", service.get(), status) &&
         status.dwCurrentState == SERVICE_RUNNING;
}
