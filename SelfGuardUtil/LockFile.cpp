#include "SelfGuardUtil/LockFile.h"

#include "host/FileUtil.h"

CLockFile::CLockFile() : m_bHeld(false), m_hFile(NULL) {}

CLockFile::~CLockFile() { Unlock(); }

bool CLockFile::Lock() {
  if (m_strPath.empty()) {
    return false;
  }
  if (m_bHeld) {
    return true;
  }
  HANDLE h = CreateFileA(m_strPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, NULL);
  if (h == NULL || h == INVALID_HANDLE_VALUE) {
    return false;
  }
  m_hFile = h;
  m_bHeld = true;
  return true;
}

bool CLockFile::Unlock() {
  if (!m_bHeld) {
    return true;
  }
  if (!CloseHandle(m_hFile)) {
    return false;
  }
  m_hFile = NULL;
  m_bHeld = false;
  qvt::CFileUtil::RemoveFile(m_strPath);
  return true;
}
