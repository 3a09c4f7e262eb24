// The lock file that keeps two installations, or an installation and a removal, from running
// at once, within the process and between processes.
#pragma once

#include <string>

#include "platform/win32.h"

class CLockFile {
 public:
  CLockFile();
  ~CLockFile();
  CLockFile(const CLockFile&) = delete;
  CLockFile& operator=(const CLockFile&) = delete;

  void SetPath(const std::string& path) { m_strPath = path; }
  const std::string& GetPath() const { return m_strPath; }
  bool IsHeld() const { return m_bHeld; }

  // Opens the file for writing, shared for reading only; true also when held already. On
  // failure the caller reads the system's last error.
  bool Lock();
  // Closes and deletes the file; true also when nothing is held.
  bool Unlock();

 private:
  bool m_bHeld;
  std::string m_strPath;
  HANDLE m_hFile;
};
