// Test-double KyrSecGuard driver for the Windows build under Wine. It creates the device and
// its DOS name, answers every control code of platform/SecGuardDriverInterface.h with the
// buffer sizes the module uses, records its configuration, hands out the event records a test
// queued (IOCTL_TEST_QUEUE_EVENT) and refuses to stop until the module asked for its unload
// routine (a driver without one cannot be stopped).
//
// Built freestanding as C++ so that it includes the one interface header: no C++ runtime, no
// exceptions, no static constructors.
// mingw's <wdm.h> declares these two again after <intrin.h> has defined them, which C++ refuses;
// the kit's declarations are the ones to keep.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
extern "C" {
#include <ntddk.h>
}

#include "windows/driver/TestDriverControl.h"

namespace {

using namespace secguard;
using secguard_test::DriverConfig;

struct DriverState {
  volatile LONG lock;
  DriverConfig config;
  EventRecord queue[secguard_test::kQueueCapacity];
  uint32_t head;
  // Every path of each kind as received (the first kKeptPaths), for IOCTL_TEST_GET_PATH.
  uint16_t paths[3][secguard_test::kKeptPaths][kPathUnits];
};

DriverState g_state;  // zero-initialised image data
PDEVICE_OBJECT g_device;

const WCHAR kDeviceName[] = L"\\Device\\KyrSecGuard";
const WCHAR kDosName[] = L"\\DosDevices\\KyrSecGuard";

// Control codes arrive on any thread; the state is small, a spin on one word will do.
void Lock() {
  while (InterlockedCompareExchange(&g_state.lock, 1, 0) != 0) {
  }
}
void Unlock() { InterlockedExchange(&g_state.lock, 0); }

void CopyBytes(void* to, const void* from, size_t n) {
  unsigned char* t = static_cast<unsigned char*>(to);
  const unsigned char* f = static_cast<const unsigned char*>(from);
  for (size_t i = 0; i < n; ++i) t[i] = f[i];
}

uint32_t ReadU32(const unsigned char* in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
         static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

// A path input: UTF-16 units ending in a NUL, at most kPathUnits of them.
bool IsPath(const unsigned char* in, ULONG size) {
  return size >= 2 && size <= kPathBytes && size % 2 == 0 && in[size - 2] == 0 && in[size - 1] == 0;
}

void KeepPath(uint16_t* to, const unsigned char* in, ULONG size) {
  for (size_t i = 0; i < kPathUnits; ++i) to[i] = 0;
  CopyBytes(to, in, size);
}

void NTAPI UnloadDriver(PDRIVER_OBJECT /*driver*/) {
  UNICODE_STRING dos;
  RtlInitUnicodeString(&dos, kDosName);
  IoDeleteSymbolicLink(&dos);
  if (g_device) IoDeleteDevice(g_device);
  g_device = NULL;
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS NTAPI DispatchCreateClose(PDEVICE_OBJECT /*device*/, PIRP irp) {
  return Complete(irp, STATUS_SUCCESS, 0);
}

// One control; returns the status and sets *returned. Each code takes only the layout the module
// sends it (an input and no output for the sets and paths, an output of the exact size and no
// input for the queries and the event), so that a change of the module's buffers fails here
// instead of on the real driver.
NTSTATUS Control(PDRIVER_OBJECT driver, ULONG code, unsigned char* buffer, ULONG inSize,
                 ULONG outSize, ULONG_PTR* returned) {
  *returned = 0;
  DriverConfig& c = g_state.config;
  switch (code) {
    case IOCTL_SET_PROTECT:
    case IOCTL_SET_SERVICE_PROTECT:
    case IOCTL_SET_WORK_MODE:
      if (inSize != 4 || outSize != 0) return STATUS_INVALID_PARAMETER;
      if (code == IOCTL_SET_PROTECT) c.protect = ReadU32(buffer) != 0;
      if (code == IOCTL_SET_SERVICE_PROTECT) c.serviceProtect = ReadU32(buffer) != 0;
      if (code == IOCTL_SET_WORK_MODE) c.workMode = static_cast<int32_t>(ReadU32(buffer));
      return STATUS_SUCCESS;
    case IOCTL_ADD_SERVICE_PID:
      if (inSize != 8 || outSize != 0) return STATUS_INVALID_PARAMETER;
      CopyBytes(&c.servicePid, buffer, 8);
      return STATUS_SUCCESS;
    case IOCTL_ADD_SAFE_PATH:
    case IOCTL_ADD_OTHER_PATH:
    case IOCTL_ADD_REGISTRY_PATH:
      if (!IsPath(buffer, inSize) || outSize != 0) return STATUS_INVALID_PARAMETER;
      {
        const uint32_t kind = code == IOCTL_ADD_SAFE_PATH    ? secguard_test::kSafePath
                              : code == IOCTL_ADD_OTHER_PATH ? secguard_test::kOtherPath
                                                             : secguard_test::kRegistryPath;
        const uint32_t count = kind == secguard_test::kSafePath    ? c.safePaths
                               : kind == secguard_test::kOtherPath ? c.otherPaths
                                                                   : c.registryPaths;
        if (count < secguard_test::kKeptPaths) KeepPath(g_state.paths[kind][count], buffer, inSize);
      }
      if (code == IOCTL_ADD_SAFE_PATH) {
        ++c.safePaths;
        KeepPath(c.lastSafePath, buffer, inSize);
      } else if (code == IOCTL_ADD_OTHER_PATH) {
        ++c.otherPaths;
      } else {
        ++c.registryPaths;
        KeepPath(c.lastRegistryPath, buffer, inSize);
      }
      return STATUS_SUCCESS;
    case IOCTL_QUERY_FLAG_A:
    case IOCTL_QUERY_FLAG_B:
    case IOCTL_QUERY_VALUE: {
      if (inSize != 0 || outSize != 4) return STATUS_INVALID_PARAMETER;
      // Nothing is blocked here, so the flags and the value are 0.
      const uint32_t zero = 0;
      CopyBytes(buffer, &zero, 4);
      *returned = 4;
      return STATUS_SUCCESS;
    }
    case IOCTL_GET_EVENT:
      if (inSize != 0 || outSize != kEventRecordSize) return STATUS_INVALID_PARAMETER;
      // An empty queue is no error: the answer is just empty.
      if (c.queued > 0) {
        CopyBytes(buffer, &g_state.queue[g_state.head], kEventRecordSize);
        g_state.head = (g_state.head + 1) % secguard_test::kQueueCapacity;
        --c.queued;
        *returned = kEventRecordSize;
      }
      return STATUS_SUCCESS;
    case IOCTL_SET_UNLOAD_ROUTINE:
    case IOCTL_NOTIFY:
      if (inSize != 0 || outSize != 0) return STATUS_INVALID_PARAMETER;
      if (code == IOCTL_NOTIFY) {
        ++c.notifies;
      } else {
        c.unloadAllowed = 1;
        driver->DriverUnload = UnloadDriver;  // from now on the service can be stopped
      }
      return STATUS_SUCCESS;
    case secguard_test::IOCTL_TEST_QUEUE_EVENT: {
      if (inSize != kEventRecordSize || outSize != 0) return STATUS_INVALID_PARAMETER;
      if (c.queued >= secguard_test::kQueueCapacity) return STATUS_INSUFFICIENT_RESOURCES;
      const uint32_t tail = (g_state.head + c.queued) % secguard_test::kQueueCapacity;
      CopyBytes(&g_state.queue[tail], buffer, kEventRecordSize);
      ++c.queued;
      return STATUS_SUCCESS;
    }
    case secguard_test::IOCTL_TEST_GET_CONFIG:
      if (inSize != 0 || outSize < sizeof(DriverConfig)) return STATUS_INVALID_PARAMETER;
      CopyBytes(buffer, &c, sizeof(DriverConfig));
      *returned = sizeof(DriverConfig);
      return STATUS_SUCCESS;
    case secguard_test::IOCTL_TEST_GET_PATH: {
      if (inSize != sizeof(secguard_test::PathQuery)) return STATUS_INVALID_PARAMETER;
      const uint32_t kind = ReadU32(buffer);
      const uint32_t index = ReadU32(buffer + 4);
      if (kind > secguard_test::kRegistryPath) return STATUS_INVALID_PARAMETER;
      const uint32_t count = kind == secguard_test::kSafePath    ? c.safePaths
                             : kind == secguard_test::kOtherPath ? c.otherPaths
                                                                 : c.registryPaths;
      if (index >= count || index >= secguard_test::kKeptPaths) return STATUS_INVALID_PARAMETER;
      const uint16_t* path = g_state.paths[kind][index];
      size_t units = 0;
      while (units < kPathUnits - 1 && path[units] != 0) ++units;
      const size_t bytes = (units + 1) * 2;
      if (outSize < bytes) return STATUS_BUFFER_TOO_SMALL;
      CopyBytes(buffer, path, bytes);
      *returned = bytes;
      return STATUS_SUCCESS;
    }
    default:
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

NTSTATUS NTAPI DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG_PTR returned = 0;
  Lock();
  NTSTATUS status = Control(device->DriverObject, stack->Parameters.DeviceIoControl.IoControlCode,
                            static_cast<unsigned char*>(irp->AssociatedIrp.SystemBuffer),
                            stack->Parameters.DeviceIoControl.InputBufferLength,
                            stack->Parameters.DeviceIoControl.OutputBufferLength, &returned);
  Unlock();
  return Complete(irp, status, returned);
}

}  // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING /*registryPath*/) {
  UNICODE_STRING name;
  UNICODE_STRING dos;
  RtlInitUnicodeString(&name, kDeviceName);
  RtlInitUnicodeString(&dos, kDosName);
  NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_device);
  if (!NT_SUCCESS(status)) return status;
  status = IoCreateSymbolicLink(&dos, &name);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(g_device);
    g_device = NULL;
    return status;
  }
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
  driver->DriverUnload = NULL;  // no stop before the module's unload request
  return STATUS_SUCCESS;
}
