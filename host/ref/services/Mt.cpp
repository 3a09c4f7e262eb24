// Exception-information service: collection callbacks and the recorded values.
#include "host/Mt.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "host/ref/HostControl.h"
#include "host/ref/services/Services.h"
#include "host/ref/util/HostCall.h"

namespace hostref {
namespace detail {
namespace {

struct MtState {
  std::mutex m;
  std::vector<IMtInfo*> callbacks;
  std::map<std::string, uint64_t> latest;
  std::vector<std::pair<std::string, uint64_t>> calls;
  std::function<void(const std::string&, uint64_t)> sink;
};

MtState& M() {
  static MtState* s = new MtState;
  return *s;
}

}  // namespace

void MtReset() {
  std::lock_guard<std::mutex> lk(M().m);
  M().callbacks.clear();
  M().latest.clear();
  M().calls.clear();
}

void MtDropSink() {
  std::lock_guard<std::mutex> lk(M().m);
  M().sink = nullptr;
  M().callbacks.clear();
}

}  // namespace detail

std::map<std::string, uint64_t> ExceptionInfo() {
  std::lock_guard<std::mutex> lk(detail::M().m);
  return detail::M().latest;
}

std::vector<std::pair<std::string, uint64_t>> ExceptionInfoCalls() {
  std::lock_guard<std::mutex> lk(detail::M().m);
  return detail::M().calls;
}

void SetExceptionInfoSink(std::function<void(const std::string&, uint64_t)> sink) {
  std::lock_guard<std::mutex> lk(detail::M().m);
  detail::M().sink = std::move(sink);
}

int MtCallbackCount() {
  std::lock_guard<std::mutex> lk(detail::M().m);
  return static_cast<int>(detail::M().callbacks.size());
}

std::map<std::string, std::string> CollectMtInfo() {
  std::vector<IMtInfo*> callbacks;
  {
    std::lock_guard<std::mutex> lk(detail::M().m);
    callbacks = detail::M().callbacks;
  }
  std::map<std::string, std::string> merged;
  for (IMtInfo* cb : callbacks) {
    std::map<std::string, std::string> info;
    if (!cb->OnMtInfo(info)) continue;
    for (auto& entry : info) merged[entry.first] = entry.second;
  }
  return merged;
}

}  // namespace hostref

bool CMtIntf::RegMtInfoCallback(IMtInfo* callback) {
  qvtref::HostCall call("RegMtInfoCallback", {});
  if (call.Faulted()) return false;
  if (callback == nullptr) return call.Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lk(hostref::detail::M().m);
  auto& callbacks = hostref::detail::M().callbacks;
  if (std::find(callbacks.begin(), callbacks.end(), callback) == callbacks.end()) {
    callbacks.push_back(callback);
  }
  return true;
}

bool CMtIntf::AddExceptonInfo(const std::string& name, uint64_t value, bool, bool) {
  std::function<void(const std::string&, uint64_t)> sink;
  {
    std::lock_guard<std::mutex> lk(hostref::detail::M().m);
    hostref::detail::M().latest[name] = value;
    hostref::detail::M().calls.emplace_back(name, value);
    sink = hostref::detail::M().sink;
  }
  if (sink) sink(name, value);
  return true;
}
