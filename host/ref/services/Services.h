// How hostref::Init, Shutdown and Settle reach the services' state. Internal; each function is
// exported by the library of its service (on Windows, its own DLL).
#pragma once

#include <cstdint>

#include "host/HostApi.h"

namespace hostref {
namespace detail {

// Message transmit service.
ORVELMSG_API void MsgSetAvailable(bool available);
ORVELMSG_API void MsgReset();  // drops records, handlers and the queue
ORVELMSG_API void MsgStop();   // stops the delivery thread; drops handlers, the queue and the sink
ORVELMSG_API bool MsgIdle();
ORVELMSG_API uint64_t MsgHandled();

// IPC bus.
ORVELIPC_API void IpcReset();
ORVELIPC_API void IpcStop();
ORVELIPC_API bool IpcIdle();
ORVELIPC_API uint64_t IpcHandled();

// Exception-information service.
ORVELMT_API void MtReset();
ORVELMT_API void MtDropSink();

// Configuration store.
ORVELCONFIG_API void ConfigReset();

}  // namespace detail
}  // namespace hostref
