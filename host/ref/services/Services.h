// How hostref::Init, Shutdown and Settle reach the services' state. Internal.
#pragma once

#include <cstdint>

namespace hostref {
namespace detail {

// Message transmit service.
void MsgSetAvailable(bool available);
void MsgReset();  // drops records, handlers and the queue
void MsgStop();   // stops the delivery thread; drops handlers, the queue and the sink
bool MsgIdle();
uint64_t MsgHandled();

// IPC bus.
void IpcReset();
void IpcStop();
bool IpcIdle();
uint64_t IpcHandled();

// Exception-information service.
void MtReset();
void MtDropSink();

// Configuration store.
void ConfigReset();

}  // namespace detail
}  // namespace hostref
