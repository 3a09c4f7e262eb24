// The module's configuration file: how the driver is installed.
#pragma once

#include <string>

class CSelfGuardConfig {
 public:
  CSelfGuardConfig();

  // Reads the INI file (keys before any section header); true when it was loaded and read.
  // A missing file keeps the defaults silently, an unreadable one is logged.
  bool Load(const std::string& path);

  int GetWorkMode() const { return m_nWorkMode; }
  // Desktop editions of Windows are accepted only when the setting is exactly 1.
  bool IsSupportDesktopWindows() const { return m_nSupportDesktopWindows == 1; }
  std::string GetDriverVersion() const { return m_strDriverVersion; }

 private:
  int m_nWorkMode;
  int m_nSupportDesktopWindows;
  std::string m_strDriverVersion;
};
