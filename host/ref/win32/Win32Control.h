// Control side of the reference host's Win32 layer, for a runner that puts the host on the
// virtual clock (selfguard-sim.exe). Module code never includes it.
#pragma once

#include <cstdint>
#include <string>

#include "host/HostApi.h"

namespace qvtref {

// From now on the OS uptime the host reports is `uptimeMs` plus the virtual time that passes,
// as simwin's is, instead of the system's own tick count. Only while the clock is virtual.
QVTUTIL_API void SetVirtualUptime(uint64_t uptimeMs);

// From now on the host's application file path (and so its application folder) is `path`
// ("C:/..."), for a runner that stands for the agent's service program installed there; empty:
// the running program's own path again.
QVTUTIL_API void SetHostProgramPath(const std::string& path);

}  // namespace qvtref
