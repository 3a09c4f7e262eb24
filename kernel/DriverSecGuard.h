// The command channel to the protection driver. Every other part of the module reaches the
// driver through this interface.
#pragma once

#include <string>

#include "platform/win32.h"

class IDriverSecGuard {
 public:
  virtual bool OpenDriver(const std::string& serviceName, const std::string& imagePath,
                          std::string& errText, int& errCode) = 0;
  virtual bool UninstallDriver(const std::string& serviceName, std::string& errText) = 0;
  // Fills `event` (2144 bytes) with one event record.
  virtual bool GetDriverEvent(unsigned char* event, int& errCode) = 0;
  virtual bool AddSafePath(const std::string& dir) = 0;
  virtual bool AddOtherPath(const std::string& dir) = 0;
  virtual bool PrepareConfig() = 0;
  virtual bool SetProtect(bool on) = 0;
  virtual bool SetServiceProtect(bool on) = 0;
  virtual bool AddRegistryPath(const std::string& registryPath) = 0;
  virtual bool QueryDriverFlagA(bool& flag) = 0;
  virtual bool QueryDriverFlagB(bool& flag) = 0;
  virtual bool QueryDriverValue(DWORD* value) = 0;
  virtual bool SetWorkMode(int mode) = 0;
  virtual bool IsDriverRunning(const std::string& serviceName) = 0;
  virtual bool NotifyDriver() = 0;
};

// The channel of the process-wide CSecGuardFilterUser, created (and counted) on first use.
IDriverSecGuard* GetDriverSecGuard();
// Drops the reference GetDriverSecGuard counted; the last one deletes the channel, and the
// next one created in this process takes over its device handle.
void ReleaseDriverSecGuard();
// Whether this process holds the driver's device open, in its channel or left by the last one.
bool IsDriverDeviceOpen();
