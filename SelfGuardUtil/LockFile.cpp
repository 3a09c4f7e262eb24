#include "SelfGuardUtil/LockFile.h"

#include "host/FileUtil.h"

CLockFile::CLockFile() : m_bHeld(false), m_nDepth(0), m_hFile(NULL) {}

CLockFile::~CLockFile() {
  qvt::CMutexLockUtil guard(&m_mutex);
  Release();
}

bool CLockFile::IsHeld() {
  qvt::CMutexLockUtil guard(&m_mutex);
  return m_bHeld;
}

bool CLockFile::Lock() {
  qvt::CMutexLockUtil guard(&m_mutex);
  if (m_strPath.empty()) {
    return false;
  }
  if (m_bHeld) {
    if (m_owner == std::this_thread::get_id()) {
      ++m_nDepth;
      return true;
    }
    // The same answer a second process gets from the open below.
    SetLastError(ERROR_SHARING_VIOLATION);
    return false;
  }
  HANDLE h = CreateFileA(m_strPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, NULL);
  if (h == NULL || h == INVALID_HANDLE_VALUE) {
    return false;
  }
  m_hFile = h;
  m_bHeld = true;
  m_nDepth = 1;
  m_owner = std::this_thread::get_id();
  return true;
}

bool CLockFile::Unlock() {
  qvt::CMutexLockUtil guard(&m_mutex);
  if (!m_bHeld || m_owner != std::this_thread::get_id()) {
    return true;
  }
  if (m_nDepth > 1) {
    --m_nDepth;
    return true;
  }
  return Release();
}

bool CLockFile::Release() {
  if (!m_bHeld) {
    return true;
  }
  if (!CloseHandle(m_hFile)) {
    return false;
  }
  m_hFile = NULL;
  m_bHeld = false;
  m_nDepth = 0;
  m_owner = std::thread::id();
  qvt::CFileUtil::RemoveFile(m_strPath);
  return true;
}
