// Which Windows this is.
#pragma once

// A 64-bit processor architecture (AMD64 or IA64), whatever the calling process is.
bool IsNative64BitSystem();
// The running version is at least major.minor with that service pack.
bool IsOsVersionOrGreater(unsigned short major, unsigned short minor, unsigned short servicePackMajor);
bool GetOsVersion(int& major, int& minor);
// A server edition; a domain controller does not count.
bool IsWindowsServerSystem();
