// Threads of the host library: every one is a participant of the host clock.
#include "host/ThreadUtil.h"

#include <system_error>

#include "host/ref/util/HostCall.h"

namespace qvt {

CThreadUtil::CThreadUtil() : m_finished(true, false), m_bStarted(false) {}

// The derived object is gone by now; joining keeps at least the thread object sound.
CThreadUtil::~CThreadUtil() { waitForThreadFinish(); }

bool CThreadUtil::startThread() {
  qvtref::HostCall call("startThread", {});
  if (call.Faulted()) return false;
  if (IsThreadRunning()) return call.Fail(ERROR_ALREADY_EXISTS);
  if (m_bStarted) waitForThreadFinish();  // the previous run has returned; reap its thread
  m_finished.Reset();
  m_bStarted = true;  // before the thread exists: run may ask IsThreadRunning at once
  try {
    // The clock sets m_finished once run has returned.
    m_thread = CClock::SpawnThread([this] { run(); }, &m_finished);
  } catch (const std::system_error&) {
    m_bStarted = false;
    return call.Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  return call.Ok();
}

bool CThreadUtil::waitForThreadFinish() {
  if (!m_bStarted) return true;
  if (m_thread.get_id() == std::this_thread::get_id()) return false;  // run cannot wait for itself
  CClock::Join(m_thread, m_finished);
  m_bStarted = false;
  return true;
}

bool CThreadUtil::IsThreadRunning() { return m_bStarted && !m_finished.IsSet(); }

void CThreadUtil::SetThreadName(const std::string& name) { qvtref::NameThread(name); }

}  // namespace qvt
