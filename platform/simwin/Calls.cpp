// The call record and fault injection.
#include "platform/simwin/Machine.h"

#include <atomic>

namespace simwin {

using detail::g_armedFaults;
using detail::g_nextCallSeq;
using detail::Locked;

namespace {

// Written under the machine lock; read without it for whether the record is off.
std::atomic<size_t> g_callLimit{kDefaultCallRecordLimit};

// Path-like and name-like arguments follow Windows' case rules; a registry key path is one.
bool IsCaseFreeArgument(const std::string& name) {
  return name == "path" || name == "name" || name == "key";
}

bool Matches(const FaultSpec& fault, std::string_view api, const CallArgs& args) {
  if (fault.api != api) return false;
  for (const auto& [name, wanted] : fault.match) {
    const std::string* actual = nullptr;
    for (const auto& arg : args) {
      if (arg.first == name) {
        actual = &arg.second;
        break;
      }
    }
    if (!actual) return false;
    const bool same = IsCaseFreeArgument(name) ? detail::EqualNoCase(*actual, wanted) : *actual == wanted;
    if (!same) return false;
  }
  return true;
}

// Whether a fault armed for `api` would look at the call's arguments.
bool FiltersOn(const std::vector<FaultSpec>& faults, std::string_view api) {
  for (const FaultSpec& fault : faults) {
    if (fault.api == api && !fault.match.empty()) return true;
  }
  return false;
}

// The fault the call meets, its number and, with the record on, its record; under the lock.
std::optional<uint32_t> Enter(detail::Machine& m, std::string_view api, const CallArgs& args) {
  std::optional<uint32_t> injected;
  for (auto it = m.faults.begin(); it != m.faults.end(); ++it) {
    if (!Matches(*it, api, args)) continue;
    if (it->skip > 0) {
      --it->skip;
      break;
    }
    injected = it->error;
    if (it->times > 0 && --it->times == 0) {
      m.faults.erase(it);
      g_armedFaults = m.faults.size();
    }
    break;
  }
  const uint64_t seq = g_nextCallSeq++;
  const size_t limit = g_callLimit;
  if (limit == 0) return injected;
  while (m.calls.size() >= limit) m.calls.pop_front();
  detail::Call call;
  call.record.seq = seq;
  call.record.api = std::string(api);
  call.record.args = args;
  call.record.result = injected.value_or(0);
  call.thread = std::this_thread::get_id();
  m.calls.push_back(std::move(call));
  return injected;
}

// With the record off and no fault armed a call only takes its number: the module makes
// several on every turn of its loop.
SG_TURN bool OnlyNumbered() {
  if (g_callLimit.load() != 0 || g_armedFaults.load() != 0) return false;
  ++g_nextCallSeq;
  return true;
}

}  // namespace

void AddFault(const FaultSpec& fault) {
  Locked m;
  m->faults.push_back(fault);
  g_armedFaults = m->faults.size();
}

void ClearFaults() {
  Locked m;
  m->faults.clear();
  g_armedFaults = 0;
}

std::optional<uint32_t> EnterCall(std::string_view api, const CallArgs& args) {
  if (OnlyNumbered()) return std::nullopt;
  Locked m;
  return Enter(*m, api, args);
}

SG_TURN std::optional<uint32_t> EnterCall(std::string_view api, CallArgsSource args) {
  if (OnlyNumbered()) return std::nullopt;
  {
    Locked m;
    // Nothing reads the arguments: the fault check needs only the name.
    if (g_callLimit == 0 && !FiltersOn(m->faults, api)) return Enter(*m, api, {});
  }
  // Written out without the lock (they may look at the machine), then checked and recorded as
  // any call; what changed meanwhile is taken into account there.
  const CallArgs made = args();
  Locked m;
  return Enter(*m, api, made);
}

SG_TURN void FinishCall(std::string_view api, uint32_t result) {
  // With the record off no call is in it to finish (one recorded before it went off went with
  // it), and the lock is not worth taking: the module makes several calls on every turn.
  if (g_callLimit.load() == 0) return;
  Locked m;
  const auto self = std::this_thread::get_id();
  for (auto it = m->calls.rbegin(); it != m->calls.rend(); ++it) {
    if (it->thread == self && it->record.api == api) {
      it->record.result = result;
      return;
    }
  }
}

std::vector<CallRecord> Calls() {
  Locked m;
  std::vector<CallRecord> out;
  out.reserve(m->calls.size());
  for (const auto& call : m->calls) out.push_back(call.record);
  return out;
}

std::vector<CallRecord> CallsOf(const std::string& api) {
  Locked m;
  std::vector<CallRecord> out;
  for (const auto& call : m->calls) {
    if (call.record.api == api) out.push_back(call.record);
  }
  return out;
}

void SetCallRecordLimit(size_t maxRecords) {
  Locked m;
  g_callLimit = maxRecords;
  while (m->calls.size() > maxRecords) m->calls.pop_front();
}

size_t CallRecordLimit() {
  Locked m;
  return g_callLimit;
}

void ClearCalls() {
  Locked m;
  m->calls.clear();
  g_nextCallSeq = 1;
}

}  // namespace simwin
