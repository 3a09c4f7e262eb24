// The protection driver's minifilter service: the service control manager calls and the
// minifilter instance registration.
#pragma once

#include <string>

// <windows.h> turns StartService into StartServiceA; the declaration here must see the same
// macro as the definition and the callers, or the names differ between them.
#include "platform/win32.h"

class CMiniFilterServiceMgr {
 public:
  static bool InstallService(const std::string& name, const std::string& imagePath,
                             const std::string& altitude, std::string& errText, int& errCode);
  static bool UnInstallService(const std::string& name, std::string& errText);
  static bool StopService(const std::string& name);
  static bool StartService(const std::string& name, std::string& errText, int& errCode);
  static bool IsService(const std::string& name);
  static bool IsServiceRunning(const std::string& name);
  // True only when the service manager says the service does not exist or has stopped; false
  // while it runs or is between states, and whenever the manager cannot tell. Logs nothing.
  static bool IsServiceStopped(const std::string& name);
  // True only when the service manager says the service does not exist; false whenever it
  // cannot tell. Logs nothing.
  static bool IsServiceMissing(const std::string& name);
  static bool RegMiniFilterService(const std::string& name, const std::string& altitude);
};
