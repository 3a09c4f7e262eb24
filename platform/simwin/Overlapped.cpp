// Events, waits and the completion of overlapped requests (GetOverlappedResult).
#include "platform/simwin/Overlapped.h"

#include <algorithm>
#include <cstring>

#include "host/Clock.h"

namespace simwin {
namespace detail {
namespace {

// FACILITY_NTWIN32: an NTSTATUS that carries a Win32 error as it is.
constexpr ULONG_PTR kNtWin32 = 0xC0070000;
constexpr ULONG_PTR kStatusEndOfFile = 0xC0000011;

// The buffer is filled before the status changes, so a status other than STATUS_PENDING means the
// output is already in place. The copy takes its length from `data`, which must therefore fit the
// caller's buffer. The entry stays in `pendingIo`; erasing it is left to the caller.
void Finish(PendingIo& p, OVERLAPPED* overlapped) {
  if (p.out != nullptr && !p.data.empty()) std::memcpy(p.out, p.data.data(), p.data.size());
  WriteCompletion(overlapped, p.error, p.bytes);
}

}  // namespace

// ERROR_IO_PENDING and ERROR_HANDLE_EOF have statuses of their own; every other error is packed
// into the low 16 bits. ERROR_ACCESS_DENIED (5) becomes 0xC0070005, and ErrorOfNtStatus turns that
// back into 5. Packed the same way, ERROR_IO_PENDING would no longer equal the STATUS_PENDING that
// GetOverlappedResult tests for.
SG_TURN ULONG_PTR NtStatusOf(DWORD error) {
  if (error == 0) return 0;
  if (error == ERROR_IO_PENDING) return STATUS_PENDING;
  if (error == ERROR_HANDLE_EOF) return kStatusEndOfFile;
  return kNtWin32 | (error & 0xFFFF);
}

SG_TURN DWORD ErrorOfNtStatus(ULONG_PTR status) {
  if (status == 0) return 0;
  if (status == STATUS_PENDING) return ERROR_IO_PENDING;
  if (status == kStatusEndOfFile) return ERROR_HANDLE_EOF;
  if ((status & 0xFFFF0000) == kNtWin32) return static_cast<DWORD>(status & 0xFFFF);
  return ERROR_INVALID_FUNCTION;  // no other status is ever written here
}

// Call with the lock held, as this reads the handle table. The result is null as well when
// `hEvent` is stale or names another kind of object. The shared pointer keeps the event usable
// after the lock is released, even if its handle is closed meanwhile.
SG_TURN std::shared_ptr<qvt::CClockEvent> OverlappedEvent(Machine& m, const OVERLAPPED* overlapped) {
  if (overlapped == nullptr || overlapped->hEvent == NULL) return nullptr;
  auto* event = FindHandle<EventHandle>(m, overlapped->hEvent);
  return event ? event->event : nullptr;
}

SG_TURN void WriteCompletion(OVERLAPPED* overlapped, DWORD error, DWORD bytes) {
  overlapped->Internal = NtStatusOf(error);
  overlapped->InternalHigh = bytes;
}

// Requests are keyed by the address of their OVERLAPPED, so each address holds one at a time:
// queueing a second under it replaces the first.
void AddPending(Machine& m, OVERLAPPED* overlapped, PendingIo pending) {
  overlapped->Internal = STATUS_PENDING;
  overlapped->InternalHigh = 0;
  m.pendingIo[overlapped] = std::move(pending);
}

// The events are returned, not set, because setting them takes the clock's lock, which must not
// happen under the machine's. The caller sets them once its Locked is gone. An empty result can
// mean that nothing was pending or that the request had no event.
std::vector<std::shared_ptr<qvt::CClockEvent>> CompletePending(Machine& m, OVERLAPPED* overlapped) {
  std::vector<std::shared_ptr<qvt::CClockEvent>> toSet;
  auto it = m.pendingIo.find(overlapped);
  if (it == m.pendingIo.end()) return toSet;
  Finish(it->second, overlapped);
  if (it->second.event) toSet.push_back(it->second.event);
  m.pendingIo.erase(it);
  return toSet;
}

// Requests that share the event all complete in one pass, and the event is returned once for each.
// `event` must not be null: it would match the requests without an event and put null pointers in
// the result.
std::vector<std::shared_ptr<qvt::CClockEvent>> CompletePendingOnEvent(Machine& m, const qvt::CClockEvent* event) {
  std::vector<std::shared_ptr<qvt::CClockEvent>> toSet;
  for (auto it = m.pendingIo.begin(); it != m.pendingIo.end();) {
    if (it->second.event.get() == event) {
      Finish(it->second, it->first);
      toSet.push_back(it->second.event);
      it = m.pendingIo.erase(it);
    } else {
      ++it;
    }
  }
  return toSet;
}

// Call without the lock, which is taken below. If the event is kept, `closed` comes back null;
// otherwise it still owns the object and the caller frees it. An event that a waiter or a pending
// request still holds is refused, since a late Set would signal whoever got it next.
SG_TURN void KeepSpareEvent(std::unique_ptr<HandleObject>& closed) {
  constexpr size_t kSpareEvents = 4;
  auto* handle = HandleAs<EventHandle>(closed.get());
  // Out of the table, the handle's copy is the only way to the event unless another is held.
  if (handle == nullptr || handle->named || handle->event.use_count() != 1) return;
  handle->event->Reset();  // the clock's lock: not under the machine's
  Locked m;
  if (m->spareEvents.size() >= kSpareEvents) return;
  // Release comes last: if growing the list throws, `closed` still owns the handle.
  m->spareEvents.emplace_back(handle);
  closed.release();
}

// Call with the lock held and after the handles have left the table, since their absence is what
// marks a request for dropping. The events of dropped requests are not set.
void DropPendingOfClosedHandles(Machine& m) {
  // Windows cancels them; the caller may no longer hold the OVERLAPPED, so nothing is written.
  for (auto it = m.pendingIo.begin(); it != m.pendingIo.end();) {
    it = m.handles.count(it->second.handle) ? std::next(it) : m.pendingIo.erase(it);
  }
}

}  // namespace detail
}  // namespace simwin

namespace d = simwin::detail;

SIMWIN_API SG_TURN HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                      BOOL bInitialState, LPCSTR lpName) {
  (void)lpEventAttributes;
  static const char kApi[] = "CreateEventA";
  const std::string name = lpName ? std::string(lpName) : std::string();
  if (auto fault = simwin::EnterCall(kApi, [&] {
        return simwin::CallArgs{{"manualReset", d::Num(bManualReset ? 1 : 0)},
                                {"initialState", d::Num(bInitialState ? 1 : 0)},
                                {"name", name}};
      })) {
    simwin::FinishCall(kApi, *fault);
    SetLastError(*fault);
    return NULL;
  }
  DWORD error = 0;
  const bool manualReset = bManualReset != FALSE;
  uintptr_t value = 0;
  {
    d::Locked m;
    std::unique_ptr<d::EventHandle> handle;
    // Only an event that starts unset can come from the spares, and its reset mode must match
    // because an event gets that mode when it is constructed.
    if (name.empty() && !bInitialState) {
      // A spare is reset, and unnamed as this one.
      auto& spares = m->spareEvents;
      auto it = std::find_if(spares.begin(), spares.end(),
                             [&](const std::unique_ptr<d::EventHandle>& e) { return e->manualReset == manualReset; });
      if (it != spares.end()) {
        handle = std::move(*it);
        spares.erase(it);
      }
    }
    if (!handle) {
      handle = std::make_unique<d::EventHandle>();
      handle->manualReset = manualReset;
      handle->named = !name.empty();
      // A named event that exists is opened again; its settings stay as they were.
      if (!name.empty()) {
        // The table holds weak pointers, so a name whose last holder is gone yields null here; a
        // new event is then made and takes over the entry.
        auto it = m->namedEvents.find(name);
        if (it != m->namedEvents.end()) handle->event = it->second.lock();
        if (handle->event) error = ERROR_ALREADY_EXISTS;
      }
      if (!handle->event) {
        handle->event = std::make_shared<qvt::CClockEvent>(manualReset, bInitialState != FALSE);
        if (!name.empty()) m->namedEvents[name] = handle->event;
      }
    }
    value = d::AddHandle(*m, std::move(handle));
  }
  simwin::FinishCall(kApi, 0);
  // Success sets the last error too: 0 for a new event, ERROR_ALREADY_EXISTS for one opened by
  // name. That is how the caller tells them apart.
  SetLastError(error);
  return reinterpret_cast<HANDLE>(value);
}

namespace {

// SetEvent and ResetEvent: the same shape, another action.
BOOL EventCall(const char* api, HANDLE hEvent, bool set) {
  if (auto fault = simwin::EnterCall(api, [&] { return simwin::CallArgs{{"handle", d::HandleText(hEvent)}}; })) {
    simwin::FinishCall(api, *fault);
    SetLastError(*fault);
    return FALSE;
  }
  // The copy keeps the event alive if another thread closes the handle between the lookup and the
  // Set or Reset, which run without the machine's lock.
  std::shared_ptr<qvt::CClockEvent> event;
  {
    d::Locked m;
    if (auto* h = d::FindHandle<d::EventHandle>(*m, hEvent)) event = h->event;
  }
  if (!event) {
    simwin::FinishCall(api, ERROR_INVALID_HANDLE);
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (set) {
    event->Set();
  } else {
    event->Reset();
  }
  simwin::FinishCall(api, 0);
  return TRUE;
}

}  // namespace

SIMWIN_API BOOL WINAPI SetEvent(HANDLE hEvent) { return EventCall("SetEvent", hEvent, true); }

SIMWIN_API BOOL WINAPI ResetEvent(HANDLE hEvent) { return EventCall("ResetEvent", hEvent, false); }

SIMWIN_API DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  static const char kApi[] = "WaitForSingleObject";
  if (auto fault = simwin::EnterCall(kApi, [&] {
        return simwin::CallArgs{{"handle", d::HandleText(hHandle)}, {"ms", d::Num(dwMilliseconds)}};
      })) {
    simwin::FinishCall(kApi, *fault);
    SetLastError(*fault);
    return WAIT_FAILED;
  }
  std::shared_ptr<qvt::CClockEvent> event;
  std::vector<std::shared_ptr<qvt::CClockEvent>> completed;
  {
    d::Locked m;
    if (auto* h = d::FindHandle<d::EventHandle>(*m, hHandle)) {
      event = h->event;
      // A pending request completes once someone waits for it; a poll only looks.
      if (dwMilliseconds != 0) completed = d::CompletePendingOnEvent(*m, event.get());
    }
  }
  // These are set before the wait below, so a request pending on this very event ends that wait at
  // once. With a 500 ms timeout the call returns WAIT_OBJECT_0; a poll with 0 leaves the request
  // queued and, if the event is unset, returns WAIT_TIMEOUT.
  for (auto& e : completed) e->Set();
  if (!event) {
    // Only events are waitable here; keys and the rest are no waitable objects.
    simwin::FinishCall(kApi, ERROR_INVALID_HANDLE);
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  // INFINITE is 0xFFFFFFFF; merely widened it would be a finite wait of 4294967295 ms, so it is
  // passed as -1 instead.
  const bool set = event->Wait(dwMilliseconds == INFINITE ? -1 : static_cast<int64_t>(dwMilliseconds));
  simwin::FinishCall(kApi, 0);
  return set ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

SIMWIN_API BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                           LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
  static const char kApi[] = "GetOverlappedResult";
  if (auto fault = simwin::EnterCall(kApi, [&] {
        return simwin::CallArgs{{"handle", d::HandleText(hFile)}, {"wait", d::Num(bWait ? 1 : 0)}};
      })) {
    simwin::FinishCall(kApi, *fault);
    SetLastError(*fault);
    return FALSE;
  }
  if (lpOverlapped == nullptr || lpNumberOfBytesTransferred == nullptr) {
    simwin::FinishCall(kApi, ERROR_NOACCESS);
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  // A request that has already completed skips this block, and its result is read straight from
  // the OVERLAPPED. `hFile` serves only the call record.
  if (lpOverlapped->Internal == STATUS_PENDING) {
    if (!bWait) {
      simwin::FinishCall(kApi, ERROR_IO_INCOMPLETE);
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    std::vector<std::shared_ptr<qvt::CClockEvent>> completed;
    std::shared_ptr<qvt::CClockEvent> event;
    {
      d::Locked m;
      // Waiting is what completes the request. One queued with 12 bytes and no error leaves
      // Internal 0 and InternalHigh 12, so the call returns TRUE with a count of 12. One queued
      // with ERROR_HANDLE_EOF returns FALSE with that as the last error.
      completed = d::CompletePending(*m, lpOverlapped);
      event = d::OverlappedEvent(*m, lpOverlapped);
    }
    for (auto& e : completed) e->Set();
    // Still pending: someone else completes it, and the event tells when.
    if (lpOverlapped->Internal == STATUS_PENDING && event) event->Wait(-1);
  }
  // As on Windows the count is written whether the request succeeded or not.
  *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
  const DWORD error = d::ErrorOfNtStatus(lpOverlapped->Internal);
  simwin::FinishCall(kApi, error);
  if (error) SetLastError(error);
  return error == 0;
}
