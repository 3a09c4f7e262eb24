#include "SelfGuardUtil/SelfGuardUtil.h"

#include "SelfGuardUtil/SelfGuardFlags.h"
#include "kernel/DriverSecGuard.h"
#include "module/ModuleLog.h"

namespace {
const char* const kSgLogFile = "SelfGuardUtil\\SelfGuardUtil.cpp";
}  // namespace

bool DisableServiceProtect() {
  // Recorded before trying, in one exchange: a failed attempt is not repeated in this process,
  // and two callers at once cannot both go on.
  if (SetServiceProtectDisabledFlag(true)) {
    return true;
  }
  if (GetSelfGuardState() != SELF_GUARD_STATE_NORMAL) {
    SG_LOG(4, "self guard is not running, do not to disable sp");
    return true;
  }
  IDriverSecGuard* pDriver = GetDriverSecGuard();
  if (pDriver == nullptr || !pDriver->SetServiceProtect(false)) {
    SG_LOG(3, "disable sp fail");
    return false;
  }
  SG_LOG(4, "disable sp success");
  return true;
}
