// The lock file that keeps two installations, or an installation and a removal, from running
// at once, within the process and between processes.
#pragma once

#include <string>
#include <thread>

#include "host/MutexUtil.h"
#include "platform/win32.h"

// Held by one thread at a time. The holding thread may take it again (a removal run inside an
// installation); each Lock is matched by an Unlock, and only the outermost releases the file.
// Any other thread is refused at once with ERROR_SHARING_VIOLATION, as a second process is.
class CLockFile {
 public:
  CLockFile();
  ~CLockFile();
  CLockFile(const CLockFile&) = delete;
  CLockFile& operator=(const CLockFile&) = delete;

  // Set once, before the lock is first taken.
  void SetPath(const std::string& path) { m_strPath = path; }
  const std::string& GetPath() const { return m_strPath; }
  bool IsHeld();

  // Opens the file for writing, shared for reading only; true also when this thread holds it
  // already. On failure the caller reads the system's last error.
  bool Lock();
  // Undoes one Lock of this thread; the last closes and deletes the file. True also when this
  // thread holds nothing (another holder keeps the lock).
  bool Unlock();

 private:
  bool Release();

  qvt::CMutexUtil m_mutex;  // guards the members below; never held across a wait
  bool m_bHeld;
  unsigned m_nDepth;
  std::thread::id m_owner;
  std::string m_strPath;
  HANDLE m_hFile;
};
