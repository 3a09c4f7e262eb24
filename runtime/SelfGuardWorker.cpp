#include "runtime/SelfGuardWorker.h"

#include "module/ModuleLog.h"

namespace {
const char* const kSgLogFile = "SelfGuardWorker.cpp";

// Returned by operations whose work is not part of this build yet.
const int kNotAvailable = 1;
}  // namespace

// The task queue, the lock file and the configuration record join with the worker's own work.
CSelfGuardWorker::CSelfGuardWorker() {}

CSelfGuardWorker::~CSelfGuardWorker() {}

// Driver removal is not built yet: it reports so instead of pretending to have removed
// anything.
int CSelfGuardWorker::UninstallSelfGuard(std::string& errText, bool /*force*/) {
  errText = "driver removal is not available in this build";
  SG_LOG(3, "%s", errText.c_str());
  return kNotAvailable;
}
