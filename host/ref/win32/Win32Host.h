// Shared pieces of the reference host's Win32 layer. Internal to the reference host.
#pragma once

#include <string>

#include "host/ref/util/HostCall.h"
#include "platform/win32.h"

namespace qvtref {

// Closes a kernel handle on every path.
class HandleHolder {
 public:
  explicit HandleHolder(HANDLE h = NULL) : m_h(h) {}
  ~HandleHolder() { Reset(); }
  HandleHolder(const HandleHolder&) = delete;
  HandleHolder& operator=(const HandleHolder&) = delete;
  HANDLE get() const { return m_h; }
  bool valid() const { return m_h != NULL && m_h != INVALID_HANDLE_VALUE; }
  void Reset(HANDLE h = NULL) {
    if (valid()) CloseHandle(m_h);
    m_h = h;
  }
  HANDLE Release() {
    HANDLE h = m_h;
    m_h = NULL;
    return h;
  }

 private:
  HANDLE m_h;
};

}  // namespace qvtref
