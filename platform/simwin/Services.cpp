// The service control manager: its database and the services' registry keys, manager and
// service handles with their access rights, start (drivers synchronously, dependencies first),
// stop, delete, and the control side of SimServices.h.
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>

#include "platform/SecGuardDriverInterface.h"
#include "platform/simwin/ServicesState.h"

namespace simwin {
namespace detail {
namespace {

// Handled with the generic bits: both access maps below strip it from the requested mask and grant
// full access in its place, so no stored handle mask carries it.
constexpr uint32_t kMaximumAllowed = 0x02000000;
constexpr uint32_t kGenericBits = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL;
constexpr uint32_t kPendingWaitHintMs = 2000;
// Inclusive: a name of 256 characters passes ValidServiceName, one of 257 does not.
constexpr size_t kMaxServiceName = 256;
constexpr const char* kSystemRoot = "C:\\Windows";

// Returns the shared state itself, not a copy, so callers need the machine locked for as long as
// they use the reference.
ServicesState& State(Machine& m) { return *m.services; }

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

// Compares whole values, not bits: a type of 3, both driver bits at once, is no driver type, and
// ValidConfiguration refuses it for that reason.
bool IsDriverType(uint32_t type) { return type == SERVICE_KERNEL_DRIVER || type == SERVICE_FILE_SYSTEM_DRIVER; }

// The states in which ControlService refuses any control and FillStatus reports a checkpoint and
// wait hint.
bool IsPending(uint32_t state) {
  return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || state == SERVICE_CONTINUE_PENDING ||
         state == SERVICE_PAUSE_PENDING;
}

// ---------------------------------------------------------------------------------------------
// The services' registry keys. The machine is locked here, so the tree is worked on directly
// (the Reg* control functions take the lock themselves).
// ---------------------------------------------------------------------------------------------

Key* Child(Key* parent, const std::string& name, bool create) {
  // An existing key is returned as it stands, whatever the create flag, so its values and subkeys
  // survive a rewrite of the service.
  if (Key* found = parent->FindSubkey(name)) return found;
  if (!create) return nullptr;
  auto child = std::make_shared<Key>();
  child->name = name;
  child->path = parent->path + "\\" + name;
  child->isVolatile = parent->isVolatile;  // no stable key below a volatile one
  // A plain pointer back up, while the parent owns the child through the map. MarkGone clears it
  // when the key is detached.
  child->parent = parent;
  parent->subkeys[FoldCase(name)] = child;
  return child.get();
}

// HKLM\SYSTEM\CurrentControlSet\Services.
Key* ServicesKey(Machine& m, bool create) {
  // Walks down from the root one part at a time. Without create, the first missing part gives
  // null, so callers that only look never add keys to the registry.
  Key* key = m.roots[2].get();
  for (const char* part : {"SYSTEM", "CurrentControlSet", "Services"}) {
    key = Child(key, part, create);
    if (!key) return nullptr;
  }
  return key;
}

// Null when the service has no key or the Services key itself is missing. The registry can be
// changed apart from the database, so a record in the database does not guarantee a key here.
Key* ServiceKey(Machine& m, const std::string& name) {
  Key* services = ServicesKey(m, false);
  return services ? services->FindSubkey(name) : nullptr;
}

// Overwrites the type along with the data, so a value that was stored as another type becomes the
// one the caller asks for. A new value goes to the end of the list, an existing one keeps its
// place and its name.
void PutValue(Key* key, const std::string& name, uint32_t type, std::vector<uint8_t> data) {
  Value* value = key->FindValue(name);
  if (!value) {
    key->values.push_back(Value{name, 0, {}});
    value = &key->values.back();
  }
  value->type = type;
  value->data = std::move(data);
}

// Stored low byte first, the layout DwordValue reads back: 0x00000102 becomes the bytes 02 01 00
// 00.
void PutDword(Key* key, const std::string& name, uint32_t v) {
  PutValue(key, name, REG_DWORD,
           {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)});
}

void PutText(Key* key, const std::string& name, uint32_t type, const std::string& text) {
  std::vector<uint8_t> data(text.begin(), text.end());
  // The terminating zero is part of the stored data, as registry strings usually have it;
  // TextValue cuts it off again.
  data.push_back(0);
  PutValue(key, name, type, std::move(data));
}

// Each item ends with a zero and one more zero ends the list: {"A", "BC"} becomes the bytes of A,
// 0, B, C, 0, 0. An empty item would look like the end of the list to MultiValue and hide what
// follows it.
void PutMulti(Key* key, const std::string& name, const std::vector<std::string>& items) {
  std::vector<uint8_t> data;
  for (const std::string& item : items) {
    data.insert(data.end(), item.begin(), item.end());
    data.push_back(0);
  }
  data.push_back(0);
  PutValue(key, name, REG_MULTI_SZ, std::move(data));
}

void DropValue(Key* key, const std::string& name) {
  for (auto it = key->values.begin(); it != key->values.end(); ++it) {
    if (EqualNoCase(it->name, name)) {
      key->values.erase(it);
      // Leaves at once because the erase invalidates the iterator the loop would go on with. A
      // name that is not there is no error.
      return;
    }
  }
}

// Works from the bottom up, so every key of the subtree is emptied and flagged before its parent
// lets go of it. Clearing the parent pointer also makes a later RemoveKeyTree on the same key do
// nothing.
void MarkGone(Key* key) {
  for (auto& [folded, child] : key->subkeys) MarkGone(child.get());
  key->subkeys.clear();
  key->values.clear();
  key->deleted = true;
  key->parent = nullptr;
}

// As RegDeleteKeyTree: handles still open on the key or below see it deleted.
void RemoveKeyTree(Key* key) {
  Key* parent = key->parent;
  // A root key, or one already detached, has no parent to be removed from.
  if (!parent) return;
  // The parent's map may hold the last reference. This copy keeps the key alive between the erase
  // and MarkGone, which still has to walk it.
  std::shared_ptr<Key> keep = parent->subkeys[FoldCase(key->name)];
  parent->subkeys.erase(FoldCase(key->name));
  MarkGone(keep.get());
}

std::optional<std::string> TextValue(Key* key, const std::string& name) {
  const Value* value = key->FindValue(name);
  // A value of the wrong type reads as absent, so callers fall back to their default instead of
  // taking foreign bytes for text.
  if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ)) return std::nullopt;
  std::string text(value->data.begin(), value->data.end());
  // Cuts at the first zero. Data stored without a terminator is taken whole, since substr accepts
  // npos as the length.
  return text.substr(0, text.find('\0'));
}

std::optional<uint32_t> DwordValue(Key* key, const std::string& name) {
  const Value* value = key->FindValue(name);
  // The size is checked as well as the type, because registry data can be written with any length
  // and the four bytes are indexed below.
  if (!value || value->type != REG_DWORD || value->data.size() != 4) return std::nullopt;
  const auto& d = value->data;
  return static_cast<uint32_t>(d[0]) | static_cast<uint32_t>(d[1]) << 8 | static_cast<uint32_t>(d[2]) << 16 |
         static_cast<uint32_t>(d[3]) << 24;
}

// Reverses PutMulti. The first empty item ends the list, so the bytes of A, 0, B, 0, 0 give {"A",
// "B"} and anything after the second zero in a row is ignored. A value that is missing or of
// another type gives an empty list.
std::vector<std::string> MultiValue(Key* key, const std::string& name) {
  std::vector<std::string> items;
  const Value* value = key->FindValue(name);
  if (!value || value->type != REG_MULTI_SZ) return items;
  std::string current;
  for (uint8_t byte : value->data) {
    if (byte) {
      current += static_cast<char>(byte);
    } else if (current.empty()) {
      break;
    } else {
      items.push_back(current);
      current.clear();
    }
  }
  // Keeps a last item whose terminating zero is missing.
  if (!current.empty()) items.push_back(current);
  return items;
}

// The key as Windows keeps it: service dependencies in DependOnService, "+group" ones in
// DependOnGroup; values the service does not have are removed.
void WriteServiceKey(Machine& m, const ServiceInfo& info) {
  // Child returns an existing key unchanged, so what this function does not write stays:
  // ObjectName, Tag and the Instances subkey of a minifilter. The state of the service is not
  // written either; it lives in the database alone.
  Key* key = Child(ServicesKey(m, true), info.name, true);
  PutDword(key, "Type", info.type);
  PutDword(key, "Start", info.start);
  PutDword(key, "ErrorControl", info.errorControl);
  auto text = [key](const char* name, uint32_t type, const std::string& value) {
    // An empty text removes the value, so a setting dropped in a rewrite does not come back when
    // StopAllServices reads the keys again.
    if (value.empty()) DropValue(key, name);
    else PutText(key, name, type, value);
  };
  text("ImagePath", REG_EXPAND_SZ, info.imagePath);
  text("DisplayName", REG_SZ, info.displayName);
  text("Group", REG_SZ, info.group);
  std::vector<std::string> services, groups;
  for (const std::string& dependency : info.dependencies) {
    // The plus sign marks a group in the dependency list only. It is taken off here, since
    // DependOnGroup already says what its items are, and ReadServiceKey puts it back.
    if (!dependency.empty() && dependency[0] == '+') groups.push_back(dependency.substr(1));
    else services.push_back(dependency);
  }
  auto multi = [key](const char* name, const std::vector<std::string>& items) {
    if (items.empty()) DropValue(key, name);
    else PutMulti(key, name, items);
  };
  multi("DependOnService", services);
  multi("DependOnGroup", groups);
}

// A service as the SCM finds it in the registry at boot: a key with a REG_DWORD Type.
std::optional<ServiceInfo> ReadServiceKey(Key* key) {
  const std::optional<uint32_t> type = DwordValue(key, "Type");
  // Without a usable Type the key is no service, and StopAllServices then treats a record of that
  // name as gone.
  if (!type) return std::nullopt;
  ServiceInfo info;
  info.name = key->name;
  info.type = *type;
  // Missing or malformed values get defaults rather than rejecting the service; only Type is
  // required.
  info.start = DwordValue(key, "Start").value_or(SERVICE_DEMAND_START);
  info.errorControl = DwordValue(key, "ErrorControl").value_or(SERVICE_ERROR_NORMAL);
  info.imagePath = TextValue(key, "ImagePath").value_or("");
  info.displayName = TextValue(key, "DisplayName").value_or("");
  info.group = TextValue(key, "Group").value_or("");
  // Services come first and groups after them, because the key holds them in two values. A list
  // written as {"+G", "A"} therefore reads back as {"A", "+G"}, and StartDependencies works in
  // that order.
  info.dependencies = MultiValue(key, "DependOnService");
  for (const std::string& group : MultiValue(key, "DependOnGroup")) info.dependencies.push_back("+" + group);
  return info;
}

// ---------------------------------------------------------------------------------------------
// The database
// ---------------------------------------------------------------------------------------------

std::shared_ptr<ServiceRecord> FindRecord(Machine& m, const std::string& name) {
  // Names are compared folded, so "FLTMGR" finds "FltMgr". Null means there is no such service; a
  // service marked for deletion is still found until it is removed.
  auto it = State(m).services.find(FoldCase(name));
  return it == State(m).services.end() ? nullptr : it->second;
}

std::shared_ptr<ServiceRecord> NewRecord(Machine& m, const ServiceInfo& info) {
  auto record = std::make_shared<ServiceRecord>();
  record->info = info;
  // Replaces whatever record has this name, and handles on the old one would keep pointing at it.
  // Callers therefore look with FindRecord first and call this only when it returns null.
  State(m).services[FoldCase(info.name)] = record;
  return record;
}

// Behaviours are stored by name, apart from the records. They can be set before the service exists
// and outlast its deletion; a service without one gets the defaults.
ServiceBehaviour BehaviourOf(Machine& m, const std::string& name) {
  auto it = State(m).behaviours.find(FoldCase(name));
  return it == State(m).behaviours.end() ? ServiceBehaviour{} : it->second;
}

// Counts by walking the whole handle table and comparing record pointers, not names. A handle on a
// removed service is therefore not counted for a newer service of the same name.
size_t HandlesTo(const Machine& m, const ServiceRecord* record) {
  size_t count = 0;
  for (const auto& [value, object] : m.handles) {
    const auto* handle = HandleAs<ServiceHandle>(object.get());
    if (handle && handle->service.get() == record) ++count;
  }
  return count;
}

// Takes the pointer by value so that the record outlives its erasure from the map and its name can
// still be used to find the key. The removed flag is what makes FindService turn down handles that
// are still open on it.
void Remove(Machine& m, std::shared_ptr<ServiceRecord> record) {
  record->removed = true;
  State(m).services.erase(FoldCase(record->info.name));
  if (Key* key = ServiceKey(m, record->info.name)) RemoveKeyTree(key);
}

// A service marked for deletion goes, with its key, once it is stopped and no handle is open.
void RemoveIfDone(Machine& m, const std::shared_ptr<ServiceRecord>& record) {
  // The removed test matters because Remove works by name: closing an old handle on a record
  // already removed must not take away a new service of the same name.
  if (!record->removed && record->info.markedForDelete && record->info.state == SERVICE_STOPPED &&
      HandlesTo(m, record.get()) == 0) {
    Remove(m, record);
  }
}

std::string DriverImagePath(Machine& m, const ServiceRecord& record);

// The one way a service changes state, apart from StopAllServices. It sets the state, keeps the
// loaded image in step, loads or unloads the driver model, and on a stop ends any stop in progress
// and removes a service marked for deletion.
void EnterState(Machine& m, const std::shared_ptr<ServiceRecord>& record, uint32_t state) {
  record->info.state = state;
  if (state == SERVICE_STOPPED) {
    record->loadedImage.clear();
  } else if (record->loadedImage.empty() && IsDriverType(record->info.type)) {
    // Worked out only when no image is recorded, so the path stays the one the driver was loaded
    // from through pending, running and paused states, even if ImagePath is changed meanwhile.
    record->loadedImage = DriverImagePath(m, *record);
  }
  if (IsDriverModelService(record->info.name)) {
    // The driver is touched only when its loaded flag disagrees with the new state. Going from
    // paused to running does not load it again, and stopping a service whose driver is not loaded
    // unloads nothing.
    const bool loaded = State(m).driver.state.loaded;
    if (state == SERVICE_RUNNING && !loaded) LoadDriver(m);
    if (state == SERVICE_STOPPED && loaded) UnloadDriver(m);
  }
  if (state == SERVICE_STOPPED) {
    record->stopping = false;
    record->pollsLeft = 0;
    // Last, because it may take the record out of the database and delete its key.
    RemoveIfDone(m, record);
  }
}

// Ends a stop in progress once nothing holds it up: the polls it still answers pending, a
// hang, or (for the driver model) device handles left open.
void AdvanceStop(Machine& m, const std::shared_ptr<ServiceRecord>& record) {
  // Only a stop begun by ControlService sets the stopping flag. A stop-pending state set through
  // SetServiceState or AddService stays until it is set anew.
  if (!record->stopping || record->info.state != SERVICE_STOP_PENDING) return;
  if (BehaviourOf(m, record->info.name).hangInStopPending || record->pollsLeft > 0) return;
  // With the polls used up, open device handles still keep the service pending.
  // DeviceHandlesClosed and later status queries come back here to try again.
  if (IsDriverModelService(record->info.name) && OpenDeviceHandles(m) > 0) return;
  record->exitCode = 0;
  EnterState(m, record, SERVICE_STOPPED);
}

// The driver model can be stopped only once it has registered its unload routine; a driver
// without one is not stoppable.
uint32_t ControlsAccepted(Machine& m, const ServiceRecord& record) {
  // A service in a pending or stopped state accepts nothing, so a caller sees the stop right
  // vanish while a stop is under way.
  if (record.info.state != SERVICE_RUNNING && record.info.state != SERVICE_PAUSED) return 0;
  if (IsDriverModelService(record.info.name) && !State(m).driver.state.unloadAllowed) return 0;
  if (BehaviourOf(m, record.info.name).notStoppable) return 0;
  return SERVICE_ACCEPT_STOP;
}

void FillStatus(Machine& m, const ServiceRecord& record, LPSERVICE_STATUS status) {
  status->dwServiceType = record.info.type;
  status->dwCurrentState = record.info.state;
  status->dwControlsAccepted = ControlsAccepted(m, record);
  status->dwWin32ExitCode = record.exitCode;
  status->dwServiceSpecificExitCode = 0;
  const bool pending = IsPending(record.info.state);
  // The checkpoint may keep an old value in the record after the pending state is over; it is
  // reported as 0 then.
  status->dwCheckPoint = pending ? record.checkPoint : 0;
  status->dwWaitHint = pending ? kPendingWaitHintMs : 0;
}

// ---------------------------------------------------------------------------------------------
// Driver images
// ---------------------------------------------------------------------------------------------

// The system environment service paths are expanded with.
std::string ExpandSystemVariables(const std::string& text) {
  static const struct {
    const char* name;
    const char* value;
  } kVariables[] = {{"SystemRoot", kSystemRoot}, {"windir", kSystemRoot}, {"SystemDrive", "C:"}};
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // npos stands both for a character that is no percent sign and for a percent sign without a
    // partner; either is copied as it is.
    const size_t end = text[i] == '%' ? text.find('%', i + 1) : std::string::npos;
    if (end != std::string::npos) {
      const std::string name = text.substr(i + 1, end - i - 1);
      bool known = false;
      for (const auto& variable : kVariables) {
        if (EqualNoCase(name, variable.name)) {
          out += variable.value;
          known = true;
        }
      }
      if (known) {
        i = end + 1;
        continue;
      }
    }
    // An unknown name is not skipped as a whole: just its first percent sign is copied, so its
    // closing one can open the next name. "%foo%windir%" becomes "%fooC:\Windows".
    out += text[i++];
  }
  return out;
}

// The Windows path of a driver's image, found as the I/O manager finds it: from ImagePath in
// the service's key at the time of the start ("system32\drivers\<name>.sys" when there is
// none), with "\??\", "\SystemRoot\", volume device paths and paths relative to the system
// root understood. Empty for an NT path that leads nowhere on this machine.
std::string DriverImagePath(Machine& m, const ServiceRecord& record) {
  std::string image;
  // Read from the registry, not from the record, so a change made directly to the key counts at
  // the next start.
  if (Key* key = ServiceKey(m, record.info.name)) image = TextValue(key, "ImagePath").value_or("");
  if (image.empty()) image = "system32\\drivers\\" + record.info.name + ".sys";
  image = ExpandSystemVariables(image);
  for (const char* prefix : {"\\??\\", "\\DosDevices\\"}) {
    if (StartsWithNoCase(image, prefix)) return image.substr(std::string(prefix).size());
  }
  // The prefix has 12 characters and 11 are cut, which keeps its last backslash as the separator:
  // "\SystemRoot\a.sys" gives "C:\Windows\a.sys".
  if (StartsWithNoCase(image, "\\SystemRoot\\")) return std::string(kSystemRoot) + image.substr(11);
  for (const auto& [drive, target] : State(m).dosDevices) {
    // The match includes a backslash after the device name, so HarddiskVolume3 does not match
    // HarddiskVolume30. That backslash is kept: "\Device\HarddiskVolume3\a.sys" gives "C:\a.sys".
    if (StartsWithNoCase(image, target + "\\")) return drive + image.substr(target.size());
  }
  if (image.size() >= 2 && image[1] == ':') return image;
  // Reached only by paths that matched no prefix above. Indexing is valid because the image cannot
  // be empty here: a missing one was replaced by the default, and the variables expand to text
  // that is not empty.
  if (image[0] == '\\') return "";
  return std::string(kSystemRoot) + "\\" + image;
}

// How loading the image fails: 0 when the file is there. Takes the machine lock (HostPath).
uint32_t ImageError(const std::string& windowsPath) {
  // An empty path, DriverImagePath's answer for an NT path that leads nowhere, ends up as path not
  // found, the same as one HostPath gives no host path for.
  const std::string host = windowsPath.empty() ? "" : HostPath(windowsPath);
  if (host.empty()) return ERROR_PATH_NOT_FOUND;
  struct stat st;
  if (stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return 0;
  // Tells a missing file from a missing folder, as Windows does: if the folder exists the file is
  // not found, otherwise the path is not found. Something at the path that is not a regular file
  // also counts as a file not found.
  const std::string folder = host.substr(0, host.rfind('/'));
  if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
  return ERROR_PATH_NOT_FOUND;
}

typedef std::map<std::string, uint32_t> ImageErrors;  // by Windows path

// What StartServiceW needs to know of the files, gathered before it locks the machine.
ImageErrors CheckDriverImages() {
  std::vector<std::string> paths;
  {
    // The lock is held just while the paths are collected. ImageError takes it again for each
    // path, so it must be released before the second loop.
    Locked m;
    for (const auto& [folded, record] : State(*m).services) {
      // Takes every driver, not just the one to be started, because the start may bring up
      // dependencies whose images are needed too.
      if (IsDriverType(record->info.type)) paths.push_back(DriverImagePath(*m, *record));
    }
  }
  ImageErrors errors;
  for (const std::string& path : paths) errors[path] = ImageError(path);
  return errors;
}

// ---------------------------------------------------------------------------------------------
// Start
// ---------------------------------------------------------------------------------------------

uint32_t Start(Machine& m, const std::shared_ptr<ServiceRecord>& record, const ImageErrors& images,
               std::set<std::string>* chain);

// A group dependency holds when, after every member has been given a start, one of them runs.
uint32_t StartGroup(Machine& m, const std::string& group, const ImageErrors& images, std::set<std::string>* chain) {
  // The members are collected before the first one is started, so the loop that starts them does
  // not depend on the service map staying as it is.
  std::vector<std::shared_ptr<ServiceRecord>> members;
  for (const auto& [folded, record] : State(m).services) {
    if (EqualNoCase(record->info.group, group)) members.push_back(record);
  }
  bool running = false;
  for (const auto& member : members) {
    // A member already in the chain is being started further up or has been tried, so it is not
    // started again. This also covers a service that depends on its own group.
    if (member->info.state == SERVICE_STOPPED && !chain->count(FoldCase(member->info.name))) {
      // The result is dropped on purpose: one failing member does not fail the group as long as
      // another one runs. A group with no members fails.
      Start(m, member, images, chain);
    }
    running = running || member->info.state == SERVICE_RUNNING;
  }
  return running ? 0 : ERROR_SERVICE_DEPENDENCY_FAIL;
}

// Works through the list in order and stops at the first dependency that fails. Dependencies
// started before that stay running; nothing is rolled back.
uint32_t StartDependencies(Machine& m, const ServiceRecord& record, const ImageErrors& images,
                           std::set<std::string>* chain) {
  for (const std::string& dependency : record.info.dependencies) {
    if (!dependency.empty() && dependency[0] == '+') {
      if (uint32_t error = StartGroup(m, dependency.substr(1), images, chain)) return error;
      continue;
    }
    std::shared_ptr<ServiceRecord> needed = FindRecord(m, dependency);
    // A dependency marked for deletion counts as deleted even while it still runs, so this test
    // comes before the one for the running state.
    if (!needed || needed->info.markedForDelete) return ERROR_SERVICE_DEPENDENCY_DELETED;
    if (needed->info.state == SERVICE_RUNNING) continue;
    // A dependency on the way (a cycle) or not to be started ends the start.
    if (needed->info.state != SERVICE_STOPPED || chain->count(FoldCase(needed->info.name))) {
      return ERROR_SERVICE_DEPENDENCY_FAIL;
    }
    // A start that returns 0 may still leave the service start pending, when its behaviour says it
    // hangs. The state is therefore tested as well as the result.
    if (Start(m, needed, images, chain) != 0 || needed->info.state != SERVICE_RUNNING) {
      return ERROR_SERVICE_DEPENDENCY_FAIL;
    }
  }
  return 0;
}

// A minifilter registers with the filter manager from its DriverEntry, and the filter manager
// refuses it (STATUS_OBJECT_NAME_NOT_FOUND, "the filter instance is not registered") unless the
// service key has Instances, whose DefaultInstance names a subkey that gives an Altitude. The
// driver model is the one minifilter here.
bool MinifilterInstanceRegistered(Machine& m, const std::string& name) {
  Key* service = ServiceKey(m, name);
  Key* instances = service ? service->FindSubkey("Instances") : nullptr;
  if (!instances) return false;
  const std::optional<std::string> defaultInstance = TextValue(instances, "DefaultInstance");
  // An empty DefaultInstance is treated like a missing one, so FindSubkey is not asked for a key
  // without a name.
  Key* instance = defaultInstance && !defaultInstance->empty() ? instances->FindSubkey(*defaultInstance) : nullptr;
  if (!instance) return false;
  const std::optional<std::string> altitude = TextValue(instance, "Altitude");
  return altitude && !altitude->empty();
}

// Checks the service itself, then its dependencies, then the simulated error and the image, and
// enters a new state only when all have passed. It recurses through StartDependencies and
// StartGroup with one image table and one chain for the whole request.
uint32_t Start(Machine& m, const std::shared_ptr<ServiceRecord>& record, const ImageErrors& images,
               std::set<std::string>* chain) {
  if (record->info.markedForDelete) return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (record->info.start == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
  if (record->info.state != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
  // Entered before the dependencies are looked at, which is what ends a cycle: if A needs B and B
  // needs A, B finds A stopped but in the chain and fails, and so A fails too. Names are not taken
  // out again, so a service that failed is not tried twice in one request.
  chain->insert(FoldCase(record->info.name));
  // Returns without touching the exit code, as the checks above do. Only failures of the service's
  // own start, below, are recorded in it.
  if (uint32_t error = StartDependencies(m, *record, images, chain)) return error;

  const ServiceBehaviour behaviour = BehaviourOf(m, record->info.name);
  uint32_t error = behaviour.startError;
  if (!error && IsDriverType(record->info.type)) {
    // A file that appeared after the images were looked at counts as missing.
    auto it = images.find(DriverImagePath(m, *record));
    // The table is keyed by path, so an ImagePath changed since the check also finds no entry,
    // unless another driver's image was checked under the same path.
    error = it == images.end() ? ERROR_FILE_NOT_FOUND : it->second;
  }
  // DriverEntry's failure status comes back as its Win32 error: ERROR_FILE_NOT_FOUND.
  if (!error && IsDriverModelService(record->info.name) && !MinifilterInstanceRegistered(m, record->info.name)) {
    error = ERROR_FILE_NOT_FOUND;
  }
  if (error) {
    record->exitCode = error;
    return error;
  }
  record->exitCode = 0;
  if (behaviour.hangInStartPending) {
    // A start that hangs still succeeds for the caller, who then sees the pending state with
    // checkpoint 1. Nothing in the status queries moves it on; SetServiceState can.
    record->checkPoint = 1;
    EnterState(m, record, SERVICE_START_PENDING);
  } else {
    EnterState(m, record, SERVICE_RUNNING);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Handles and arguments
// ---------------------------------------------------------------------------------------------

uint32_t MapManagerAccess(DWORD access) {
  // Specific rights in the request pass through, and each generic bit is replaced by the rights it
  // stands for. Handles thus hold specific rights, and the API functions can test a single bit.
  uint32_t mapped = access & ~(kGenericBits | kMaximumAllowed);
  if (access & GENERIC_READ) mapped |= STANDARD_RIGHTS_READ | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
  if (access & GENERIC_WRITE) mapped |= STANDARD_RIGHTS_WRITE | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
  if (access & GENERIC_EXECUTE) mapped |= READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
  if (access & (GENERIC_ALL | kMaximumAllowed)) mapped |= SC_MANAGER_ALL_ACCESS;
  return mapped | SC_MANAGER_CONNECT;  // every open of the manager connects
}

// Same scheme as for the manager, but with no right added on its own: a handle opened with access
// 0 can be closed, yet querying or starting through it is denied.
uint32_t MapServiceAccess(DWORD access) {
  uint32_t mapped = access & ~(kGenericBits | kMaximumAllowed);
  if (access & GENERIC_READ) {
    mapped |= STANDARD_RIGHTS_READ | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
              SERVICE_ENUMERATE_DEPENDENTS;
  }
  if (access & GENERIC_WRITE) mapped |= STANDARD_RIGHTS_WRITE | SERVICE_CHANGE_CONFIG;
  if (access & GENERIC_EXECUTE) {
    mapped |= READ_CONTROL | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;
  }
  if (access & (GENERIC_ALL | kMaximumAllowed)) mapped |= SERVICE_ALL_ACCESS;
  return mapped;
}

// A handle on a removed service stays in the table but names nothing here, so functions using it
// report an invalid handle. CloseServiceHandle looks in the table directly and can still close it.
ServiceHandle* FindService(Machine& m, const void* handle) {
  ServiceHandle* found = FindHandle<ServiceHandle>(m, handle);
  return found && !found->service->removed ? found : nullptr;
}

// The service a handle names, for the call record ("" when it names none).
std::string ServiceNameOf(SC_HANDLE handle) {
  Locked m;
  ServiceHandle* found = FindService(*m, handle);
  return found ? found->service->info.name : "";
}

// Reads a list of zero-terminated strings ended by an empty one: "A\0+G\0\0" gives {"A", "+G"}.
// The step is the item's length plus its zero. A null list is an empty one; a list without its
// final empty string would be read past its end.
std::vector<std::string> ParseDependencies(LPCSTR list) {
  std::vector<std::string> items;
  while (list && *list) {
    items.emplace_back(list);
    list += items.back().size() + 1;
  }
  return items;
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

bool ValidServiceName(const std::string& name) {
  // Slashes are refused because the name becomes a single registry key below Services.
  return !name.empty() && name.size() <= kMaxServiceName && name.find_first_of("\\/") == std::string::npos;
}

bool ValidConfiguration(DWORD type, DWORD start, DWORD errorControl) {
  // The interactive flag is taken off to compare the base type. It may accompany the two process
  // types, not a driver.
  const DWORD base = type & ~static_cast<DWORD>(SERVICE_INTERACTIVE_PROCESS);
  const bool win32 = base == SERVICE_WIN32_OWN_PROCESS || base == SERVICE_WIN32_SHARE_PROCESS;
  if (!win32 && (!IsDriverType(base) || (type & SERVICE_INTERACTIVE_PROCESS))) return false;
  // The start types run from 0 to SERVICE_DISABLED and the value is unsigned, so the upper bound
  // is enough; the same goes for the error control below.
  if (start > SERVICE_DISABLED) return false;
  // Boot and system start are the I/O manager's, for drivers only.
  if (win32 && (start == SERVICE_BOOT_START || start == SERVICE_SYSTEM_START)) return false;
  return errorControl <= SERVICE_ERROR_CRITICAL;
}

// The SCM keeps a driver's image path in the form the I/O manager reads: a DOS path becomes an
// NT one ("\??\C:\..."), a leading "%SystemRoot%\" becomes "\SystemRoot\".
std::string CanonicalDriverPath(const std::string& path) {
  if (path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) return "\\??\\" + path;
  // 13 is the length of "%SystemRoot%\", so the rest starts after the backslash, which the new
  // prefix brings itself.
  if (StartsWithNoCase(path, "%SystemRoot%\\")) return "\\SystemRoot\\" + path.substr(13);
  return path;
}

BOOL Finish(const char* api, DWORD error) {
  FinishCall(api, error);
  // Set after the call is recorded, so that the recording cannot change the error the caller
  // reads. On success the previous last error is left alone.
  if (error) SetLastError(error);
  return error == 0;
}

// On an error the handle value is ignored and NULL is returned, so callers can pass whatever they
// have.
SC_HANDLE FinishHandle(const char* api, DWORD error, uintptr_t handle) {
  Finish(api, error);
  return error ? NULL : reinterpret_cast<SC_HANDLE>(handle);
}

}  // namespace

void InitServices(Machine& m) {
  m.services = std::make_shared<ServicesState>();
  ServiceInfo fltMgr;
  fltMgr.name = "FltMgr";
  fltMgr.displayName = "FltMgr";
  fltMgr.type = SERVICE_FILE_SYSTEM_DRIVER;
  fltMgr.start = SERVICE_BOOT_START;
  fltMgr.errorControl = SERVICE_ERROR_NORMAL;
  fltMgr.imagePath = "system32\\drivers\\fltmgr.sys";
  fltMgr.group = "FSFilter Infrastructure";
  // Set directly instead of through EnterState, which is why the exit code and the loaded image
  // are filled in by hand below.
  fltMgr.state = SERVICE_RUNNING;
  std::shared_ptr<ServiceRecord> fltMgrRecord = NewRecord(m, fltMgr);
  fltMgrRecord->exitCode = 0;
  WriteServiceKey(m, fltMgr);
  // After WriteServiceKey, because the path is read from the key. The relative path gives
  // "C:\Windows\system32\drivers\fltmgr.sys".
  fltMgrRecord->loadedImage = DriverImagePath(m, *fltMgrRecord);
  m.services->behaviours[FoldCase(fltMgr.name)].notStoppable = true;  // the filter manager never unloads
  m.services->dosDevices["C:"] = "\\Device\\HarddiskVolume3";
  m.services->dosDevices["D:"] = "\\Device\\HarddiskVolume4";
}

void ServiceHandle::OnClose(Machine& m) {
  // Runs after the handle has left the table, so HandlesTo no longer counts it and the last close
  // can remove a stopped service marked for deletion. The copy keeps the record alive through
  // that.
  std::shared_ptr<ServiceRecord> record = service;
  RemoveIfDone(m, record);
}

std::vector<std::string> LoadedDriverImages(Machine& m) {
  std::vector<std::string> images;
  for (const auto& [folded, record] : State(m).services) {
    // A driver in a pending or paused state counts as loaded; only the stopped state means its
    // image is out of memory.
    if (record->removed || !IsDriverType(record->info.type) || record->info.state == SERVICE_STOPPED) continue;
    if (!record->loadedImage.empty()) images.push_back(record->loadedImage);
  }
  return images;
}

void DeviceHandlesClosed(Machine& m) {
  // Completes a stop that waited for device handles. AdvanceStop checks all its conditions again,
  // so a call with handles still open, or with no stop in progress, changes nothing.
  if (std::shared_ptr<ServiceRecord> record = FindRecord(m, secguard::kServiceName)) AdvanceStop(m, record);
}

}  // namespace detail

using detail::Locked;

// ---------------------------------------------------------------------------------------------
// Control side
// ---------------------------------------------------------------------------------------------

std::optional<ServiceInfo> GetService(const std::string& name) {
  Locked m;
  std::shared_ptr<detail::ServiceRecord> record = detail::FindRecord(*m, name);
  if (!record) return std::nullopt;
  return record->info;
}

std::vector<ServiceInfo> Services() {
  Locked m;
  std::vector<ServiceInfo> out;
  for (const auto& [folded, record] : detail::State(*m).services) out.push_back(record->info);
  return out;
}

// Adds a service or overwrites the one of that name. An existing record is kept and refilled, so
// handles open on it go on working. Name and state are checked first, and a bad one throws before
// anything is changed.
void AddService(const ServiceInfo& service) {
  if (!detail::ValidServiceName(service.name)) throw std::invalid_argument("simwin::AddService: bad name " + service.name);
  if (service.state < SERVICE_STOPPED || service.state > SERVICE_PAUSED) {
    throw std::invalid_argument("simwin::AddService: bad state for " + service.name);
  }
  Locked m;
  std::shared_ptr<detail::ServiceRecord> record = detail::FindRecord(*m, service.name);
  if (!record) record = detail::NewRecord(*m, service);
  const uint32_t state = service.state;
  record->info = service;
  record->stopping = false;
  record->pollsLeft = 0;
  record->checkPoint = 0;
  record->exitCode = state == SERVICE_STOPPED ? ERROR_SERVICE_NEVER_STARTED : 0;
  record->loadedImage.clear();  // a service added running was loaded from the image it names
  // The key is written before the state is entered, because EnterState finds a driver's image
  // through ImagePath in the key.
  detail::WriteServiceKey(*m, service);
  detail::EnterState(*m, record, state);
}

// Moves a service straight to any state, without the checks of a start or the polls of a stop.
// EnterState still does its side effects: the driver model is loaded or unloaded, and a stopped
// service marked for deletion may be removed.
void SetServiceState(const std::string& name, uint32_t state) {
  if (state < SERVICE_STOPPED || state > SERVICE_PAUSED) throw std::invalid_argument("simwin::SetServiceState: bad state");
  Locked m;
  std::shared_ptr<detail::ServiceRecord> record = detail::FindRecord(*m, name);
  if (!record) throw std::invalid_argument("simwin::SetServiceState: no service " + name);
  // A state set from here stays until something moves it: no stop is in progress.
  record->stopping = false;
  record->pollsLeft = 0;
  record->checkPoint = detail::IsPending(state) ? 1 : 0;
  // The other states keep the exit code of the last run, so a service stopped from here still
  // reports it.
  if (state == SERVICE_RUNNING) record->exitCode = 0;
  detail::EnterState(*m, record, state);
}

void SetServiceBehaviour(const std::string& name, const ServiceBehaviour& behaviour) {
  Locked m;
  detail::State(*m).behaviours[detail::FoldCase(name)] = behaviour;
}

void RegisterMinifilterInstance(const std::string& name, const std::string& altitude, bool isVolatile) {
  // Writes what MinifilterInstanceRegistered looks for: DefaultInstance names the subkey, and the
  // subkey holds the Altitude. For a service X the subkey is "X Instance". Deleting the service
  // removes its whole key, so a service created again needs this again.
  const std::string instances = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + name + "\\Instances";
  const std::string instance = name + " Instance";
  auto text = [](const std::string& t) {
    RegValue value;
    value.type = REG_SZ;
    value.data.assign(t.begin(), t.end());
    value.data.push_back(0);
    return value;
  };
  // The Reg functions take the machine lock themselves, so this function must not hold it.
  RegSet(instances, "DefaultInstance", text(instance), isVolatile);
  RegSet(instances + "\\" + instance, "Altitude", text(altitude), isVolatile);
  RegSetDword(instances + "\\" + instance, "Flags", 0);
}

// Returns whether the service existed, not whether it is gone: with a handle still open it stays,
// stopped and marked for deletion, until the last handle is closed.
bool RemoveService(const std::string& name) {
  Locked m;
  std::shared_ptr<detail::ServiceRecord> record = detail::FindRecord(*m, name);
  if (!record) return false;
  record->info.markedForDelete = true;
  record->checkPoint = 0;
  if (record->info.state != SERVICE_STOPPED) record->exitCode = 0;
  // Entering the stopped state unloads the driver model and removes a service nobody holds.
  detail::EnterState(*m, record, SERVICE_STOPPED);
  return true;
}

void StopAllServices() {
  Locked m;
  detail::ServicesState& state = detail::State(*m);
  // Copied because Remove erases from the map, which would break a loop over the map itself.
  std::vector<std::shared_ptr<detail::ServiceRecord>> records;
  for (const auto& [folded, record] : state.services) records.push_back(record);
  for (const auto& record : records) {
    // Set directly, not through EnterState, so the driver is unloaded once for all below and
    // removal does not wait for open handles.
    record->info.state = SERVICE_STOPPED;
    record->loadedImage.clear();
    record->stopping = false;
    record->pollsLeft = 0;
    record->checkPoint = 0;
    record->exitCode = ERROR_SERVICE_NEVER_STARTED;
    // Done before the registry is read: a key still there would bring the service back as an
    // ordinary one. Handles left open on it become invalid through the removed flag.
    if (record->info.markedForDelete) detail::Remove(*m, record);
  }
  if (state.driver.state.loaded) detail::UnloadDriver(*m);

  // The SCM of the next boot builds its database from the registry: changes made there
  // directly now count, and a service whose key is gone is gone.
  std::set<std::string> present;
  if (detail::Key* services = detail::ServicesKey(*m, false)) {
    for (const auto& [folded, key] : services->subkeys) {
      std::optional<ServiceInfo> info = detail::ReadServiceKey(key.get());
      if (!info) continue;
      present.insert(folded);
      std::shared_ptr<detail::ServiceRecord> record = detail::FindRecord(*m, info->name);
      if (!record) record = detail::NewRecord(*m, *info);
      // Updates the existing record in place, so open handles follow the service across the
      // restart, now with the configuration from the registry.
      record->info = *info;
      record->exitCode = ERROR_SERVICE_NEVER_STARTED;
    }
  }
  // The list is used again for the second pass, once more because Remove changes the map. A record
  // whose key has lost its Type is dropped too, and Remove takes the rest of that key with it.
  records.clear();
  for (const auto& [folded, record] : state.services) {
    if (!present.count(folded)) records.push_back(record);
  }
  for (const auto& record : records) detail::Remove(*m, record);
}

}  // namespace simwin

// ---------------------------------------------------------------------------------------------
// Win32
// ---------------------------------------------------------------------------------------------

// Each function works out its result with the machine locked and reports it once the lock is
// released (the call record takes the lock too).

using simwin::detail::Finish;
using simwin::detail::FinishHandle;
using simwin::detail::Locked;
using simwin::detail::Num;

SIMWIN_API SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess) {
  static const char kApi[] = "OpenSCManagerW";
  namespace d = simwin::detail;
  const std::string machine = d::NarrowName(lpMachineName);
  const std::string database = d::NarrowName(lpDatabaseName);
  if (auto fault = simwin::EnterCall(kApi, [&] {
        return simwin::CallArgs{{"machine", machine}, {"database", database}, {"access", Num(dwDesiredAccess)}};
      })) {
    return FinishHandle(kApi, *fault, 0);
  }
  // Only the local machine is reachable.
  if (!machine.empty()) return FinishHandle(kApi, RPC_S_SERVER_UNAVAILABLE, 0);
  // A null name means the default database; an empty string is not null and counts as an invalid
  // name.
  if (lpDatabaseName && !d::EqualNoCase(database, "ServicesActive")) {
    return FinishHandle(kApi, d::EqualNoCase(database, "ServicesFailed") ? ERROR_DATABASE_DOES_NOT_EXIST : ERROR_INVALID_NAME,
                        0);
  }
  auto handle = std::make_unique<d::ScManagerHandle>();
  handle->access = d::MapManagerAccess(dwDesiredAccess);
  uintptr_t value = 0;
  {
    Locked m;
    value = d::AddHandle(*m, std::move(handle));
  }
  return FinishHandle(kApi, 0, value);
}

SIMWIN_API SC_HANDLE WINAPI CreateServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName,
                                           DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                                           DWORD dwErrorControl, LPCSTR lpBinaryPathName, LPCSTR lpLoadOrderGroup,
                                           LPDWORD lpdwTagId, LPCSTR lpDependencies, LPCSTR lpServiceStartName,
                                           LPCSTR lpPassword) {
  (void)lpPassword;
  static const char kApi[] = "CreateServiceA";
  namespace d = simwin::detail;
  const std::string name = lpServiceName ? lpServiceName : "";
  const std::string display = lpDisplayName ? lpDisplayName : "";
  const std::string path = lpBinaryPathName ? lpBinaryPathName : "";
  const std::string group = lpLoadOrderGroup ? lpLoadOrderGroup : "";
  const std::vector<std::string> dependencies = d::ParseDependencies(lpDependencies);
  if (auto fault = simwin::EnterCall(kApi, [&] {
        return simwin::CallArgs{{"name", name},
                                {"displayName", display},
                                {"access", Num(dwDesiredAccess)},
                                {"type", Num(dwServiceType)},
                                {"start", Num(dwStartType)},
                                {"errorControl", Num(dwErrorControl)},
                                {"path", path},
                                {"group", group},
                                {"dependencies", d::Join(dependencies)}};
      })) {
    return FinishHandle(kApi, *fault, 0);
  }
  uintptr_t value = 0;
  // The checks run in a fixed order, so a call with several mistakes reports the first: handle,
  // null pointers, access, name, parameters, then conflicts with existing services. Nothing is
  // stored until all have passed.
  const DWORD error = [&]() -> DWORD {
    Locked m;
    d::ScManagerHandle* manager = d::FindHandle<d::ScManagerHandle>(*m, hSCManager);
    if (!manager) return ERROR_INVALID_HANDLE;
    if (!lpServiceName || !lpBinaryPathName) return ERROR_INVALID_ADDRESS;
    if (!(manager->access & SC_MANAGER_CREATE_SERVICE)) return ERROR_ACCESS_DENIED;
    if (!d::ValidServiceName(name)) return ERROR_INVALID_NAME;
    if (path.empty() || !d::ValidConfiguration(dwServiceType, dwStartType, dwErrorControl)) {
      return ERROR_INVALID_PARAMETER;
    }
    // A tag orders the drivers of a load order group: there must be a group.
    if (lpdwTagId && group.empty()) return ERROR_INVALID_PARAMETER;
    // A service marked for deletion still holds its name. It can be created again only after it
    // has stopped and its last handle is closed.
    if (std::shared_ptr<d::ServiceRecord> existing = d::FindRecord(*m, name)) {
      return existing->info.markedForDelete ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS;
    }
    // A display name must differ from the names and display names of all other services. The new
    // record is not in the map yet, so a display name equal to the service's own name passes.
    if (!display.empty()) {
      for (const auto& [folded, other] : d::State(*m).services) {
        if (d::EqualNoCase(other->info.name, display) || d::EqualNoCase(other->info.displayName, display)) {
          return ERROR_DUPLICATE_SERVICE_NAME;
        }
      }
    }

    simwin::ServiceInfo info;
    info.name = name;
    info.displayName = display;
    info.type = dwServiceType;
    info.start = dwStartType;
    info.errorControl = dwErrorControl;
    // The converted path goes into both the record and the key, so DriverImagePath later meets the
    // NT form.
    info.imagePath = d::IsDriverType(dwServiceType) ? d::CanonicalDriverPath(path) : path;
    info.group = group;
    info.dependencies = dependencies;
    info.state = SERVICE_STOPPED;
    std::shared_ptr<d::ServiceRecord> record = d::NewRecord(*m, info);
    d::WriteServiceKey(*m, info);
    // Not null, since WriteServiceKey has just created the key.
    d::Key* key = d::ServiceKey(*m, name);
    // The account a service process runs as; a driver has none.
    if (!d::IsDriverType(dwServiceType)) {
      d::PutText(key, "ObjectName", REG_SZ, lpServiceStartName ? lpServiceStartName : "LocalSystem");
    }
    if (lpdwTagId) {
      uint32_t tag = 1;
      // The new tag is one above the highest in the group, or 1 for the first member: with tags 1
      // and 3 present it is 4, and gaps are not filled. Tags are read from the keys because the
      // records do not hold them, and the new service itself is skipped.
      for (const auto& [folded, other] : d::State(*m).services) {
        d::Key* otherKey = d::ServiceKey(*m, other->info.name);
        if (other != record && otherKey && d::EqualNoCase(other->info.group, group)) {
          tag = std::max(tag, d::DwordValue(otherKey, "Tag").value_or(0) + 1);
        }
      }
      d::PutDword(key, "Tag", tag);
      *lpdwTagId = tag;
    }
    auto handle = std::make_unique<d::ServiceHandle>();
    handle->service = record;
    handle->access = d::MapServiceAccess(dwDesiredAccess);
    value = d::AddHandle(*m, std::move(handle));
    return 0;
  }();
  return FinishHandle(kApi, error, value);
}

SIMWIN_API SC_HANDLE WINAPI OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess) {
  static const char kApi[] = "OpenServiceA";
  namespace d = simwin::detail;
  const std::string name = lpServiceName ? lpServiceName : "";
  if (auto fault = simwin::EnterCall(kApi, [&] {
        return simwin::CallArgs{{"name", name}, {"access", Num(dwDesiredAccess)}};
      })) {
    return FinishHandle(kApi, *fault, 0);
  }
  uintptr_t value = 0;
  const DWORD error = [&]() -> DWORD {
    Locked m;
    // Only the kind of handle is checked. No access test is needed, because MapManagerAccess gives
    // each manager handle the connect right.
    if (!d::FindHandle<d::ScManagerHandle>(*m, hSCManager)) return ERROR_INVALID_HANDLE;
    if (!lpServiceName) return ERROR_INVALID_ADDRESS;
    // A service marked for deletion can still be opened.
    std::shared_ptr<d::ServiceRecord> record = d::FindRecord(*m, name);
    if (!record) return ERROR_SERVICE_DOES_NOT_EXIST;
    auto handle = std::make_unique<d::ServiceHandle>();
    handle->service = record;
    handle->access = d::MapServiceAccess(dwDesiredAccess);
    value = d::AddHandle(*m, std::move(handle));
    return 0;
  }();
  return FinishHandle(kApi, error, value);
}

SIMWIN_API BOOL WINAPI StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR* lpServiceArgVectors) {
  (void)lpServiceArgVectors;  // drivers take none; the simulated services ignore theirs
  static const char kApi[] = "StartServiceW";
  namespace d = simwin::detail;
  if (auto fault = simwin::EnterCall(kApi, [&] {
        return simwin::CallArgs{{"name", d::ServiceNameOf(hService)}, {"args", Num(dwNumServiceArgs)}};
      })) {
    return Finish(kApi, *fault);
  }
  // Must come before the lock below: checking the images takes the lock itself, once for the paths
  // and again for each file.
  const d::ImageErrors images = d::CheckDriverImages();
  const DWORD error = [&]() -> DWORD {
    Locked m;
    d::ServiceHandle* handle = d::FindService(*m, hService);
    if (!handle) return ERROR_INVALID_HANDLE;
    if (!(handle->access & SERVICE_START)) return ERROR_ACCESS_DENIED;
    std::shared_ptr<d::ServiceRecord> record = handle->service;
    std::set<std::string> chain;
    return d::Start(*m, record, images, &chain);
  }();
  return Finish(kApi, error);
}

SIMWIN_API BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
  static const char kApi[] = "ControlService";
  namespace d = simwin::detail;
  if (auto fault = simwin::EnterCall(kApi, [&] {
        return simwin::CallArgs{{"name", d::ServiceNameOf(hService)}, {"control", Num(dwControl)}};
      })) {
    return Finish(kApi, *fault);
  }
  // The right each control needs; 0 for a control that cannot be sent.
  uint32_t right = 0;
  // Codes that match no branch, such as 5 or 127, keep right at 0 and are reported as an invalid
  // parameter, before the status pointer and the access are looked at.
  if (dwControl == SERVICE_CONTROL_STOP) {
    right = SERVICE_STOP;
  } else if (dwControl == SERVICE_CONTROL_INTERROGATE) {
    right = SERVICE_INTERROGATE;
  } else if (dwControl == SERVICE_CONTROL_PAUSE || dwControl == SERVICE_CONTROL_CONTINUE ||
             (dwControl >= SERVICE_CONTROL_PARAMCHANGE && dwControl <= 10)) {
    right = SERVICE_PAUSE_CONTINUE;  // and the network binding controls
  } else if (dwControl >= 128 && dwControl <= 255) {
    right = SERVICE_USER_DEFINED_CONTROL;
  }
  const DWORD error = [&]() -> DWORD {
    Locked m;
    d::ServiceHandle* handle = d::FindService(*m, hService);
    if (!handle) return ERROR_INVALID_HANDLE;
    if (!right) return ERROR_INVALID_PARAMETER;
    if (!lpServiceStatus) return ERROR_INVALID_ADDRESS;
    if (!(handle->access & right)) return ERROR_ACCESS_DENIED;
    std::shared_ptr<d::ServiceRecord> record = handle->service;
    const uint32_t state = record->info.state;
    const bool driver = d::IsDriverType(record->info.type);
    DWORD result = 0;
    if (state == SERVICE_STOPPED) {
      result = ERROR_SERVICE_NOT_ACTIVE;
    } else if (d::IsPending(state)) {
      result = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    } else if (dwControl == SERVICE_CONTROL_STOP) {
      if (!(d::ControlsAccepted(*m, *record) & SERVICE_ACCEPT_STOP)) {
        result = ERROR_INVALID_SERVICE_CONTROL;
      } else {
        record->stopping = true;
        // With stopPendingPolls at 2 this call reports stop pending with checkpoint 1, the next
        // two queries report it with 2 and 3, and the third query completes the stop.
        record->pollsLeft = d::BehaviourOf(*m, record->info.name).stopPendingPolls;
        record->checkPoint = 1;
        // Set before AdvanceStop, which may already unload the driver within this call.
        if (d::IsDriverModelService(record->info.name)) d::State(*m).driver.unloadPending = true;
        d::EnterState(*m, record, SERVICE_STOP_PENDING);
        // With no polls, no hang and no device handles to wait for, the service is stopped right
        // here and the status below says so. The caller's own handle keeps a service marked for
        // deletion from being removed meanwhile.
        d::AdvanceStop(*m, record);
      }
    } else if (driver || dwControl != SERVICE_CONTROL_INTERROGATE) {
      // A driver takes nothing but a stop; a simulated service process takes its user-defined
      // controls and none of the pause and binding ones.
      result = dwControl >= 128 && !driver ? 0 : ERROR_INVALID_SERVICE_CONTROL;
    }
    // Filled on success and on the three errors that tell the state the service is in.
    d::FillStatus(*m, *record, lpServiceStatus);
    return result;
  }();
  return Finish(kApi, error);
}

SIMWIN_API BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
  static const char kApi[] = "QueryServiceStatus";
  namespace d = simwin::detail;
  // The handle is resolved to a name under its own short lock, and again under the lock below,
  // because the service can change between the two.
  if (auto fault = simwin::EnterCall(kApi, [&] { return simwin::CallArgs{{"name", d::ServiceNameOf(hService)}}; }))
    return Finish(kApi, *fault);
  const DWORD error = [&]() -> DWORD {
    Locked m;
    d::ServiceHandle* handle = d::FindService(*m, hService);
    if (!handle) return ERROR_INVALID_HANDLE;
    if (!lpServiceStatus) return ERROR_INVALID_ADDRESS;
    if (!(handle->access & SERVICE_QUERY_STATUS)) return ERROR_ACCESS_DENIED;
    std::shared_ptr<d::ServiceRecord> record = handle->service;
    if (record->stopping && record->info.state == SERVICE_STOP_PENDING &&
        !d::BehaviourOf(*m, record->info.name).hangInStopPending) {
      // Each query a stopping service still answers pending shows it making progress; a hung
      // one shows none.
      if (record->pollsLeft > 0) {
        --record->pollsLeft;
        ++record->checkPoint;
      } else {
        d::AdvanceStop(*m, record);
      }
    }
    // Filled after the step above, so the query that completes the stop already reports the
    // stopped state and the exit code 0.
    d::FillStatus(*m, *record, lpServiceStatus);
    return 0;
  }();
  return Finish(kApi, error);
}

SIMWIN_API BOOL WINAPI DeleteService(SC_HANDLE hService) {
  static const char kApi[] = "DeleteService";
  namespace d = simwin::detail;
  if (auto fault = simwin::EnterCall(kApi, [&] { return simwin::CallArgs{{"name", d::ServiceNameOf(hService)}}; }))
    return Finish(kApi, *fault);
  const DWORD error = [&]() -> DWORD {
    Locked m;
    d::ServiceHandle* handle = d::FindService(*m, hService);
    if (!handle) return ERROR_INVALID_HANDLE;
    if (!(handle->access & DELETE)) return ERROR_ACCESS_DENIED;
    // A second delete is refused, through whichever handle it comes, because the mark is on the
    // shared record. Marking does not stop a running service.
    if (handle->service->info.markedForDelete) return ERROR_SERVICE_MARKED_FOR_DELETE;
    // It goes when it is stopped and its last handle (this one at the latest) is closed.
    handle->service->info.markedForDelete = true;
    return 0;
  }();
  return Finish(kApi, error);
}

SIMWIN_API BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject) {
  static const char kApi[] = "CloseServiceHandle";
  namespace d = simwin::detail;
  // Looked up for the call record alone and left empty for an unknown handle. The lock is released
  // afterwards, so the handle is searched for again before it is closed.
  std::string kind;
  {
    Locked m;
    auto it = m->handles.find(reinterpret_cast<uintptr_t>(hSCObject));
    if (it != m->handles.end()) kind = it->second->Kind();
  }
  if (auto fault = simwin::EnterCall(kApi, [&] {
        return simwin::CallArgs{
            {"handle", d::HandleText(hSCObject)}, {"kind", kind}, {"name", d::ServiceNameOf(hSCObject)}};
      })) {
    return Finish(kApi, *fault);
  }
  // Declared outside the lambda so that the handle object, and the record it may be the last to
  // hold, is destroyed after the machine is unlocked.
  std::unique_ptr<d::HandleObject> closed;
  const DWORD error = [&]() -> DWORD {
    Locked m;
    auto it = m->handles.find(reinterpret_cast<uintptr_t>(hSCObject));
    // The table holds handles of other kinds too; those are refused here and stay open.
    if (it == m->handles.end() || !(d::HandleAs<d::ScManagerHandle>(it->second.get()) ||
                                    d::HandleAs<d::ServiceHandle>(it->second.get()))) {
      return ERROR_INVALID_HANDLE;
    }
    closed = std::move(it->second);
    // Erased before OnClose is called, since HandlesTo counts what is in the table. The other way
    // round, the last handle would count itself and a service marked for deletion would not be
    // removed.
    m->handles.erase(it);
    closed->OnClose(*m);
    return 0;
  }();
  return Finish(kApi, error);
}
