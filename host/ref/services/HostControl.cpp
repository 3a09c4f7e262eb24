// Bringing the reference host up and down, and the control side's log access.
#include "host/ref/HostControl.h"

#include "host/Clock.h"
#include "host/Config.h"
#include "host/Ipc.h"
#include "host/OrvelPathInfo.h"
#include "host/ref/services/Services.h"
#include "host/ref/util/HostCall.h"
#include "host/ref/util/UtilControl.h"

namespace hostref {

namespace {

HostSetup& CurrentSetup() {
  static HostSetup* s = new HostSetup;
  return *s;
}

// Drops every reference, so that the next Init starts without an instance.
template <class T>
void RemoveAll() {
  while (CSingleton<T>::GetInstance() != nullptr) CSingleton<T>::RemoveInstance();
}

void RemoveSingletons() {
  RemoveAll<CConfig>();
  RemoveAll<qvt::COrvelPathInfo>();
  RemoveAll<CIpc>();
}

}  // namespace

void Init(const HostSetup& setup) {
  CurrentSetup() = setup;
  qvtref::ConfigureUtil(setup);

  qvtref::LogClear();
  detail::MsgReset();
  detail::IpcReset();
  detail::MtReset();
  detail::ConfigReset();

  RemoveSingletons();
  if (setup.hasConfig) CSingleton<CConfig>::NewInstance();
  if (setup.hasPathInfo) CSingleton<qvt::COrvelPathInfo>::NewInstance();
  if (setup.hasIpc) CSingleton<CIpc>::NewInstance();
  detail::MsgSetAvailable(setup.hasMsgTransmit);

  std::string dir = qvtref::SlashPath(setup.appDir);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  qvtref::AdoptHostProcess(dir + "/" + setup.hostProgram);
}

void Shutdown() {
  detail::MsgStop();
  detail::IpcStop();
  qvtref::StopTimerThread();
  RemoveSingletons();
  detail::MtDropSink();
  qvtref::LogSetSink(nullptr);
  qvtref::LogCloseFile();
}

const HostSetup& Setup() { return CurrentSetup(); }

std::vector<LogLine> LogLines() { return qvtref::LogSnapshot(); }

bool HasLog(const std::string& part, int level) { return qvtref::LogContains(part, level); }

void ClearLog() { qvtref::LogClear(); }

void SetLogSink(std::function<void(const LogLine&)> sink) { qvtref::LogSetSink(std::move(sink)); }

void Settle() {
  auto idle = [] { return detail::MsgIdle() && detail::IpcIdle(); };
  if (!qvt::CClock::IsVirtual()) {
    while (!idle()) qvt::CClock::SleepMs(1);
    return;
  }
  uint64_t last = ~0ull;
  for (;;) {
    qvt::CClock::Settle();
    if (idle()) return;
    // Everything waits and the work left has not moved: a handler waits for time to pass (or
    // for the caller), which Settle does not give.
    uint64_t handled = detail::MsgHandled() + detail::IpcHandled();
    if (handled == last) return;
    last = handled;
  }
}

}  // namespace hostref
