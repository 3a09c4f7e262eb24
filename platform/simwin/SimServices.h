// simwin control side of the service control manager, the KyrSecGuard driver model and the
// DOS device names. Module code never includes it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace simwin {

// ---------------------------------------------------------------------------------------------
// Services. Kept in the registry under HKLM\SYSTEM\CurrentControlSet\Services\<name> as Windows
// keeps them (Type, Start, ErrorControl, ImagePath, DisplayName, Group, DependOnService), plus
// the run-time state below. A fresh machine has the "FltMgr" service, running.
// ---------------------------------------------------------------------------------------------

struct ServiceInfo {
  std::string name;
  std::string displayName;
  uint32_t type = 2;          // SERVICE_FILE_SYSTEM_DRIVER
  uint32_t start = 3;         // SERVICE_DEMAND_START
  uint32_t errorControl = 1;  // SERVICE_ERROR_NORMAL
  std::string imagePath;
  std::string group;
  std::vector<std::string> dependencies;
  uint32_t state = 1;  // SERVICE_STOPPED ... SERVICE_PAUSED (1..7)
  bool markedForDelete = false;
};

// How a service behaves when it is started or stopped; set by a test.
struct ServiceBehaviour {
  // After a stop control, this many status queries still answer SERVICE_STOP_PENDING.
  int stopPendingPolls = 0;
  // The service never leaves SERVICE_STOP_PENDING after a stop control.
  bool hangInStopPending = false;
  // StartServiceW leaves the service in SERVICE_START_PENDING.
  bool hangInStartPending = false;
  // StartServiceW fails with this error (0: starts normally).
  uint32_t startError = 0;
  // The driver has no unload routine: it accepts no stop, and ControlService refuses one with
  // ERROR_INVALID_SERVICE_CONTROL while it keeps running. A fresh machine's FltMgr is such a
  // driver, as on Windows.
  bool notStoppable = false;
};

std::optional<ServiceInfo> GetService(const std::string& name);  // name without regard to case
std::vector<ServiceInfo> Services();
// Creates or replaces a service as the SCM would have it (registry keys included). A running
// "KyrSecGuard" has the driver model loaded.
void AddService(const ServiceInfo& service);
// Moves a service to a state directly (a running "KyrSecGuard" loads the driver, a stopped one
// unloads it).
void SetServiceState(const std::string& name, uint32_t state);
void SetServiceBehaviour(const std::string& name, const ServiceBehaviour& behaviour);
// Writes a minifilter's instance registration as its installer does: "Instances" with
// DefaultInstance "<name> Instance", and that key with Altitude and Flags 0 (volatile keys by
// default, as the module writes them). Without it the KyrSecGuard driver model refuses to load:
// StartServiceW fails with ERROR_FILE_NOT_FOUND.
void RegisterMinifilterInstance(const std::string& name, const std::string& altitude = "341226",
                                bool isVolatile = true);
// What a reboot does: services stop, the driver model unloads with its queue, services marked
// for deletion are gone.
void StopAllServices();
// What an uninstall program does to a service: it stops at once (the KyrSecGuard driver model
// unloads, whether device handles are open or not) and is deleted. As with DeleteService, the
// service and its registry key go when the last handle to it closes (at once when none is
// open). False when there is no such service.
bool RemoveService(const std::string& name);

// ---------------------------------------------------------------------------------------------
// The KyrSecGuard driver model
// ---------------------------------------------------------------------------------------------

struct DriverState {
  bool loaded = false;
  bool protect = false;
  bool serviceProtect = false;
  int32_t workMode = 0;
  int64_t servicePid = 0;
  std::vector<std::u16string> registryPaths;  // in the order received
  std::vector<std::u16string> safePaths;      // every string received (both forms), in order
  std::vector<std::u16string> otherPaths;
  bool unloadAllowed = false;                 // the unload request has been received
  size_t queued = 0;                          // event records waiting
  uint32_t flagA = 0, flagB = 0, value = 0;   // answers to the three query codes
};

DriverState Driver();
void SetDriverQueryValues(uint32_t flagA, uint32_t flagB, uint32_t value);
// The next `count` requests that reach the driver through a device handle opened with
// FILE_FLAG_OVERLAPPED answer ERROR_IO_PENDING, as a driver that pends its IRPs does. Each is
// carried out at once but completes (buffer, OVERLAPPED, event) only when it is waited for:
// GetOverlappedResult with bWait, or WaitForSingleObject on its event with a time-out other than 0.
void PendDriverRequests(int count);
// Requests that answered ERROR_IO_PENDING and have not completed yet.
size_t PendingRequests();
// Queues one event record (exactly 2144 bytes); false when the driver is not loaded or the size
// is wrong.
bool QueueDriverEvent(const std::vector<uint8_t>& record);

// ---------------------------------------------------------------------------------------------
// DOS device names. A fresh machine maps "C:" to "\Device\HarddiskVolume3" and "D:" to
// "\Device\HarddiskVolume4".
// ---------------------------------------------------------------------------------------------

void SetDosDevice(const std::string& drive, const std::string& target);  // empty target removes
std::map<std::string, std::string> DosDevices();

}  // namespace simwin
