// Linux system calls made directly, without the C library's wrapper: the wrapper, its stub and
// errno are code pages of their own, which the idle module's turn (a futex wait, a look at the
// watch queue) would touch only for them after two seconds of sleep. Each returns what the
// kernel returns: the result, or -errno.
#pragma once

#if defined(__linux__)

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace rawsys {

#if defined(__x86_64__)

inline long Call(long n, long a1, long a2, long a3, long a4 = 0, long a5 = 0, long a6 = 0) {
  long ret;
  register long r10 __asm__("r10") = a4;
  register long r8 __asm__("r8") = a5;
  register long r9 __asm__("r9") = a6;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(n), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return ret;
}

#else

inline long Call(long n, long a1, long a2, long a3, long a4 = 0, long a5 = 0, long a6 = 0) {
  const long ret = syscall(n, a1, a2, a3, a4, a5, a6);
  return ret == -1 ? -errno : ret;
}

#endif

}  // namespace rawsys

#endif
