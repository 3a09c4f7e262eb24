// Overlapped I/O shared by the handle kinds that take an OVERLAPPED (files and devices).
// Internal to simwin.
#pragma once

#include <memory>
#include <vector>

#include "platform/simwin/Machine.h"

namespace simwin::detail {

// The NTSTATUS a request's OVERLAPPED carries for a Win32 error, and back, as
// RtlNtStatusToDosError maps them.
ULONG_PTR NtStatusOf(DWORD error);
DWORD ErrorOfNtStatus(ULONG_PTR status);

// The event an OVERLAPPED names, or null (no event, or not an event handle). Machine locked.
std::shared_ptr<qvt::CClockEvent> OverlappedEvent(Machine& m, const OVERLAPPED* overlapped);

// Writes a finished request's status and byte count into its OVERLAPPED.
void WriteCompletion(OVERLAPPED* overlapped, DWORD error, DWORD bytes);

// Keeps a request pending under `overlapped`; its OVERLAPPED answers STATUS_PENDING until it
// completes. Machine locked.
void AddPending(Machine& m, OVERLAPPED* overlapped, PendingIo pending);

// Completes the pending requests under `overlapped` (or those whose event is `event`): fills
// the caller's buffer and OVERLAPPED. Returns the events to set once the machine is unlocked.
std::vector<std::shared_ptr<qvt::CClockEvent>> CompletePending(Machine& m, OVERLAPPED* overlapped);
std::vector<std::shared_ptr<qvt::CClockEvent>> CompletePendingOnEvent(Machine& m, const qvt::CClockEvent* event);

// Keeps a closed event handle for reuse when it is unnamed and nobody else holds its event (a
// waiter, a pending request); otherwise leaves it to the caller to free. Machine unlocked.
void KeepSpareEvent(std::unique_ptr<HandleObject>& closed);

// Drops the pending requests of handles no longer in the table.
void DropPendingOfClosedHandles(Machine& m);

}  // namespace simwin::detail
