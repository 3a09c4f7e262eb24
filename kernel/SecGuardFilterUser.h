// User-mode side of the protection driver: the minifilter service and the control device.
#pragma once

#include <atomic>
#include <string>

#include "host/MutexUtil.h"
#include "kernel/DriverSecGuard.h"
#include "host/Singleton.h"
#include "platform/win32.h"

// The interface comes first: the main loop polls the driver through it on every turn, and a
// call through a base at offset zero needs no adjusting thunk (one code page less to touch).
class CSecGuardFilterUser : public IDriverSecGuard, public CSingleton<CSecGuardFilterUser> {
  friend class CSingleton<CSecGuardFilterUser>;

 public:
  bool OpenDriver(const std::string& serviceName, const std::string& imagePath,
                  std::string& errText, int& errCode) override;
  bool UninstallDriver(const std::string& serviceName, std::string& errText) override;
  bool GetDriverEvent(unsigned char* event, int& errCode) override;
  bool AddSafePath(const std::string& dir) override;
  bool AddOtherPath(const std::string& dir) override;
  bool PrepareConfig() override;
  bool SetProtect(bool on) override;
  bool SetServiceProtect(bool on) override;
  bool AddRegistryPath(const std::string& registryPath) override;
  bool QueryDriverFlagA(bool& flag) override;
  bool QueryDriverFlagB(bool& flag) override;
  bool QueryDriverValue(DWORD* value) override;
  bool SetWorkMode(int mode) override;
  bool IsDriverRunning(const std::string& serviceName) override;
  bool NotifyDriver() override;

  bool SetUnloadRoutine();
  bool AddServicePid();
  bool IsDeviceOpen() const { return IsHandleValid(); }
  // "C:\x" -> the device name of C: followed by "\x"; false unless the path has a drive letter.
  static bool DosPathToDevicePath(const WCHAR* dosPath, WCHAR* devicePath, size_t units);
  // "C:\x" -> "\??\C:\x".
  static bool DosPathToNtPath(const WCHAR* dosPath, WCHAR* ntPath, size_t units);

 private:
  CSecGuardFilterUser();
  ~CSecGuardFilterUser() override;

  // NULL and INVALID_HANDLE_VALUE both mean "not open".
  static bool IsValid(HANDLE h) { return h != NULL && h != INVALID_HANDLE_VALUE; }
  bool IsHandleValid() const { return IsValid(m_hSecGuardFlt.load()); }
  // Opens the device and stores the handle, or NULL when the open fails (last error kept).
  bool OpenDevice();
  // With m_lock held: closes a handle whose driver the service manager says is gone or
  // stopped (removed by other means, such as the uninstall program).
  void DropStaleHandle(const std::string& serviceName);
  // One control request through an OVERLAPPED, waited for when the driver pends it. The last
  // error is the request's when it fails.
  bool Control(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned);
  bool SendPath(DWORD code, const std::string& dir);
  bool SendBool(DWORD code, bool on);
  bool QueryFlag(DWORD code, bool& flag);

  // Written only under m_lock (OpenDriver, UninstallDriver); read without it by the control
  // requests on the main, worker and IPC threads.
  std::atomic<HANDLE> m_hSecGuardFlt;
  qvt::CMutexUtil m_lock;
};
