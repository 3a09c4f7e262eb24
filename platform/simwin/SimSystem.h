// simwin control side of the operating system's identity: version, product type and
// processor architecture. Module code never includes it.
#pragma once

#include <cstdint>

namespace simwin {

struct OsSettings {
  uint32_t major = 10;
  uint32_t minor = 0;
  uint32_t build = 19045;
  uint16_t servicePackMajor = 0;
  uint16_t servicePackMinor = 0;
  uint8_t productType = 1;    // VER_NT_WORKSTATION 1, VER_NT_DOMAIN_CONTROLLER 2, VER_NT_SERVER 3
  uint16_t architecture = 9;  // PROCESSOR_ARCHITECTURE_AMD64 9, IA64 6, INTEL 0
  // "RtlGetVersion" cannot be found in "ntdll.dll" (GetProcAddress fails with 127).
  bool rtlGetVersionMissing = false;
  // RtlGetVersion answers this status instead of success (0: success).
  int32_t rtlGetVersionStatus = 0;
};

// A fresh machine is a 64-bit Windows 10 workstation.
void SetOs(const OsSettings& settings);
OsSettings Os();

}  // namespace simwin
