#include "runtime/SelfGuardMain.h"

#include "SelfGuardUtil/SelfGuardFlags.h"
#include "module/ModuleLog.h"

namespace {
const char* const kSgLogFile = "SelfGuardMain.cpp";
}  // namespace

CSelfGuardMain::CSelfGuardMain() : m_bStop(true), m_nLoopIndex(0) {}

CSelfGuardMain::~CSelfGuardMain() {}

// The IPC client and the launcher's daily timer join with the main loop's own work; so far
// Start registers the exception-information callback and starts the thread.
bool CSelfGuardMain::Start() {
  if (!m_bStop) {
    return true;
  }
  CMtIntf::RegMtInfoCallback(this);
  m_stopEvent.Reset();
  if (startThread()) {
    m_bStop = false;
  }
  return !m_bStop;
}

bool CSelfGuardMain::Stop() {
  if (m_bStop) {
    return true;
  }
  m_bStop = true;
  m_stopEvent.Set();
  waitForThreadFinish();
  return true;
}

// The launch after reboot, the configuration wait and the loop over tasks and driver events
// are not built yet: the thread waits for its stop request.
void CSelfGuardMain::run() {
  SG_LOG(4, "CSelfGuardMainThread::run Enter");
  qvt::CThreadUtil::SetThreadName("SelfGuardMainThread");
  m_stopEvent.Wait(-1);
  SG_LOG(4, "CSelfGuardMainThread exit");
}

// Hang detection and the service-protection report join with the main loop.
bool CSelfGuardMain::OnMtInfo(std::map<std::string, std::string>& info) {
  info["self_guard_state"] = std::to_string(GetSelfGuardState());
  return true;
}
