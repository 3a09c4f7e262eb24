// What the machine keeps for SimServices.h: the service control manager's database, the
// KyrSecGuard driver model and the DOS device names, with the handle kinds that refer to them.
// Internal to simwin; everything here is used with the machine locked.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/simwin/Machine.h"
#include "platform/simwin/SimServices.h"

namespace simwin::detail {

// One service of the SCM's database. Its configuration is what the SCM holds in memory: it is
// written to the service's registry key, and read back from there only at a reboot.
struct ServiceRecord {
  ServiceInfo info;  // info.state is the current state
  uint32_t exitCode = ERROR_SERVICE_NEVER_STARTED;
  bool stopping = false;  // a stop control is being carried out
  int pollsLeft = 0;      // status queries that still answer SERVICE_STOP_PENDING
  uint32_t checkPoint = 0;
  bool removed = false;  // gone from the database; handles to it no longer work
  // A driver's image as it was found when it left the stopped state (the file the memory
  // manager maps until it stops again, whatever ImagePath says meanwhile); empty while stopped.
  std::string loadedImage;
};

struct DriverModel {
  DriverState state;  // state.queued is kept equal to queue.size()
  std::deque<std::vector<uint8_t>> queue;
  // Which load the device belongs to: a device handle from an earlier load reaches nothing.
  uint64_t generation = 0;
  // A stop has begun: the device takes no new opens, the driver goes once they are closed.
  bool unloadPending = false;
  // Requests still to answer ERROR_IO_PENDING (a test's knob; kept across loads).
  int pendNext = 0;
};

struct ServicesState {
  std::map<std::string, std::shared_ptr<ServiceRecord>> services;  // by folded name
  std::map<std::string, ServiceBehaviour> behaviours;              // by folded name, set by tests
  DriverModel driver;
  std::map<std::string, std::string> dosDevices;  // "C:" -> "\\Device\\HarddiskVolume3"
};

struct ScManagerHandle final : HandleObject {
  uint32_t access = 0;
  static constexpr char kKind[] = "scmanager";
  SG_TURN const char* Kind() const override { return kKind; }
};

struct ServiceHandle final : HandleObject {
  std::shared_ptr<ServiceRecord> service;
  uint32_t access = 0;
  static constexpr char kKind[] = "service";
  SG_TURN const char* Kind() const override { return kKind; }
  void OnClose(Machine& m) override;
};

struct DeviceHandle final : HandleObject {
  uint64_t generation = 0;
  bool overlapped = false;  // opened with FILE_FLAG_OVERLAPPED
  static constexpr char kKind[] = "device";
  SG_TURN const char* Kind() const override { return kKind; }
  void OnClose(Machine& m) override;
};

// UTF-16 text of names that are ASCII on this machine (service, database and DOS device names);
// anything else becomes '?', which matches no name. NULL gives "".
inline std::string NarrowName(const char16_t* text) {
  std::string out;
  for (; text && *text; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
  return out;
}

// The driver model (Devices.cpp), driven by the SCM.
bool IsDriverModelService(const std::string& name);
void LoadDriver(Machine& m);
void UnloadDriver(Machine& m);
// Device handles open on the current load.
size_t OpenDeviceHandles(const Machine& m);

// The Windows paths of the images the drivers in any state but stopped were loaded from: the
// memory manager holds them mapped (Services.cpp).
std::vector<std::string> LoadedDriverImages(Machine& m);

// Called by the driver model when the last device handle of a load closes (Services.cpp).
void DeviceHandlesClosed(Machine& m);

}  // namespace simwin::detail
