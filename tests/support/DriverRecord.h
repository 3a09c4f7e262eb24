// Driver event records for tests: a 2144-byte record with the fields a test names.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/SecGuardDriverInterface.h"

inline std::vector<uint8_t> MakeDriverRecord(int32_t type, int64_t pid, int64_t targetPid = 0,
                                             const std::string& targetName = "") {
  std::vector<uint8_t> r(secguard::kEventRecordSize, 0);
  std::memcpy(&r[secguard::kOffType], &type, sizeof type);
  std::memcpy(&r[secguard::kOffPid], &pid, sizeof pid);
  std::memcpy(&r[secguard::kOffArea], &targetPid, sizeof targetPid);
  std::memcpy(&r[secguard::kOffTargetName], targetName.data(),
              targetName.size() < 16 ? targetName.size() : 16);
  return r;
}
