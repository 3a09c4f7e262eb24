// simwin internals shared by the files of the machine: the one machine object, its lock, the
// handle table and the helpers every emulated function uses. Not part of the control API.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/FutexLock.h"
#include "platform/Turn.h"
#include "platform/simwin/SimSystem.h"
#include "platform/simwin/SimWin.h"
#include "platform/win32.h"

namespace qvt {
class CClockEvent;
}

namespace simwin::detail {

// ---------------------------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------------------------

// Names compare without regard to ASCII case only. Names arrive as bytes of the caller's code
// page while the host file system holds UTF-8; folding nothing but ASCII never merges two
// different names of either encoding.
char FoldAscii(char c);
bool EqualNoCase(const std::string& a, const std::string& b);
std::string FoldCase(const std::string& s);

// ---------------------------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------------------------

struct Key;
struct Machine;
struct ServicesState;  // ServicesState.h
struct EventLogState;  // EventLog.cpp

// Everything a handle can refer to. A new kind (service, device, ...) derives from this as a
// final class with a kKind of its own, which Kind() returns, and frees what it holds in its
// destructor; CloseHandle and the leak count treat all kinds alike.
class HandleObject {
 public:
  virtual ~HandleObject() = default;
  virtual const char* Kind() const = 0;
  // Called with the lock held once the handle has left the table (not on ResetMachine).
  virtual void OnClose(Machine& m) { (void)m; }
};

// The object as kind T, or null when it is of another kind (or null). Kinds are final, so the
// kind's own text, compared by address, tells them apart without a walk of the type
// information: the module asks for its device and event handles on every turn of its loop (so
// each kind's Kind() sits in the hot text too).
template <class T>
T* HandleAs(HandleObject* object) {
  return object != nullptr && object->Kind() == T::kKind ? static_cast<T*>(object) : nullptr;
}
template <class T>
const T* HandleAs(const HandleObject* object) {
  return object != nullptr && object->Kind() == T::kKind ? static_cast<const T*>(object) : nullptr;
}

struct KeyHandle final : HandleObject {
  std::shared_ptr<Key> key;
  uint32_t access = 0;  // granted rights after generic mapping
  static constexpr char kKind[] = "key";
  SG_TURN const char* Kind() const override { return kKind; }
};

// Identity of an open file on the host (what sharing is checked against).
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileId& o) const { return dev == o.dev && ino == o.ino; }
};

struct FileHandle final : HandleObject {
  FileId id;
  std::string hostPath;
  uint32_t access = 0;  // file rights after generic mapping
  uint32_t share = 0;
  bool deleteOnClose = false;
  bool overlapped = false;  // opened with FILE_FLAG_OVERLAPPED
  int fd = -1;
  // The OS process that opened it (a forked child's copy still belongs to the parent), and the
  // cross-process share table that lists the open under shareKey (empty: not listed).
  int64_t ownerPid = 0;
  std::string shareTable;
  uint64_t shareKey = 0;
  ~FileHandle() override;
  static constexpr char kKind[] = "file";
  SG_TURN const char* Kind() const override { return kKind; }
  void OnClose(Machine& m) override;
};

// An event object; the clock's event, so that a wait for it lets virtual time pass.
struct EventHandle final : HandleObject {
  std::shared_ptr<qvt::CClockEvent> event;
  bool manualReset = true;
  bool named = false;
  static constexpr char kKind[] = "event";
  SG_TURN const char* Kind() const override { return kKind; }
};

// A request that answered ERROR_IO_PENDING: its result waits here, under the caller's
// OVERLAPPED, until it completes (Overlapped.cpp).
struct PendingIo {
  uintptr_t handle = 0;
  BYTE* out = nullptr;        // the caller's output buffer, filled at completion
  std::vector<BYTE> data;     // what the request produced for it
  DWORD bytes = 0;
  DWORD error = 0;
  std::shared_ptr<qvt::CClockEvent> event;  // the OVERLAPPED's event, if any
};

// The open handles by value, in the order of their values. Values are handed out rising and
// never reused, so a new handle goes at the end: a sorted array, where a map would allocate a
// node and rebalance its tree for every handle (the module opens and closes an event on every
// driver event poll). Iterators and references to entries do not survive an Add or an erase;
// the objects themselves stay where they are.
class HandleTable {
 public:
  using Entry = std::pair<uintptr_t, std::unique_ptr<HandleObject>>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }

  iterator find(uintptr_t value) {
    auto it = LowerBound(value);
    return it != entries_.end() && it->first == value ? it : entries_.end();
  }
  size_t count(uintptr_t value) const { return const_cast<HandleTable*>(this)->find(value) != entries_.end() ? 1 : 0; }
  void erase(iterator it) { entries_.erase(it); }

  // Adds a handle; a new value is above every value in the table, and goes at the end.
  void Add(uintptr_t value, std::unique_ptr<HandleObject> object) {
    const bool last = entries_.empty() || entries_.back().first < value;
    entries_.emplace(last ? entries_.end() : LowerBound(value), value, std::move(object));
  }

 private:
  iterator LowerBound(uintptr_t value) {
    return std::lower_bound(entries_.begin(), entries_.end(), value,
                            [](const Entry& e, uintptr_t v) { return e.first < v; });
  }

  std::vector<Entry> entries_;
};

// ---------------------------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------------------------

struct Value {
  std::string name;  // as first written
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

struct Key {
  std::string name;  // as created
  std::string path;  // "HKLM\\SOFTWARE\\X", from the names as created
  bool isVolatile = false;
  bool deleted = false;
  Key* parent = nullptr;                                 // null for a root and once deleted
  std::map<std::string, std::shared_ptr<Key>> subkeys;  // by folded name
  std::vector<Value> values;                             // in the order first written

  Key* FindSubkey(const std::string& childName) const;
  Value* FindValue(const std::string& valueName);
};

// ---------------------------------------------------------------------------------------------
// The machine
// ---------------------------------------------------------------------------------------------

struct Call {
  CallRecord record;
  std::thread::id thread;
};

struct Machine {
  std::string dir;

  HandleTable handles;
  // Files marked for deletion while handles of this process stay open (DeleteFile, or a
  // delete-on-close handle closed before the others): they vanish with the last handle, and no
  // new open is allowed meanwhile. The share table keeps the same marks for every process.
  std::vector<FileId> deletePending;

  // Requests pending under their OVERLAPPED, and the named events by name.
  std::map<OVERLAPPED*, PendingIo> pendingIo;
  std::map<std::string, std::weak_ptr<qvt::CClockEvent>> namedEvents;
  // Unnamed events closed while nobody else held them, reset, for the next CreateEventA: the
  // module creates and closes one for every driver request it makes, on every turn.
  std::vector<std::unique_ptr<EventHandle>> spareEvents;

  // HKCR, HKCU, HKLM, HKU, in the order of their predefined handle values.
  std::shared_ptr<Key> roots[4];

  std::deque<Call> calls;  // the most recent ones, up to the record's limit
  std::vector<FaultSpec> faults;

  std::map<int64_t, Process> processes;
  int64_t nextAutoPid = 2000;
  int64_t currentPid = 0;
  int64_t servicePid = 0;

  uint64_t diskFreeBytes = 0;
  bool diskFull = false;

  uint64_t uptimeAtBootMs = 0;  // uptime when the base below was taken
  uint64_t uptimeBaseMonoMs = 0;

  OsSettings os;

  // Services, the driver model and the DOS device names.
  std::shared_ptr<ServicesState> services;
  // The event logs and their records.
  std::shared_ptr<EventLogState> eventLog;

  explicit Machine(std::string machineDir);
};

// The machine with its lock held for as long as this object lives. Everything that reads or
// changes the machine goes through one of these; nothing calls out (host clock, user code)
// while holding it.
class Locked {
 public:
  Locked();
  Machine* operator->() { return machine_; }
  Machine& operator*() { return *machine_; }

 private:
  std::unique_lock<FutexLock> lock_;
  Machine* machine_;
};

// Replaces the machine (ResetMachine); the old one's handles and host descriptors go with it.
void ReplaceMachine(std::unique_ptr<Machine> fresh);

// The number the machine's next call takes, and how many faults it has armed: kept beside the
// machine, changed under its lock, so that a call with the record off and no fault armed needs
// neither the lock nor the machine (Calls.cpp). A new machine starts both afresh.
extern std::atomic<uint64_t> g_nextCallSeq;
extern std::atomic<size_t> g_armedFaults;
// Moves on whenever the machine object is replaced (or first made), under its lock: an answer
// kept with the value read before it was worked out belongs to that machine.
extern std::atomic<uint64_t> g_machineSerial;

// Deletes the files of the machine folder marked for deletion that no running process holds
// any more (Files.cpp): a new machine on the folder starts without them.
void SettleDeletions(const std::string& machineDir);

// Adds an object to the handle table and returns its new handle value.
uintptr_t AddHandle(Machine& m, std::unique_ptr<HandleObject> object);

template <class T>
SG_TURN T* FindHandle(Machine& m, const void* handle) {
  auto it = m.handles.find(reinterpret_cast<uintptr_t>(handle));
  if (it == m.handles.end()) return nullptr;
  return HandleAs<T>(it->second.get());
}

// Sets the calling thread's last error (what SetLastError does, for use inside simwin).
void SetError(DWORD code);

// Decimal text of a number, for call arguments.
std::string Num(uint64_t value);
std::string HandleText(const void* handle);

// The end of a close call whose fault check has passed: closes the handle when it exists and
// `accepts` takes its object (nullptr: any kind), else fails with ERROR_INVALID_HANDLE; records
// the result and sets the last error as Windows' BOOL functions do.
BOOL CloseHandleOfKind(const char* api, HANDLE handle, bool (*accepts)(const HandleObject*));

// Registry tree helpers for the control side and for Registry.cpp.
void InitRegistry(Machine& m);
// What a fresh machine has of SimServices.h; after InitRegistry.
void InitServices(Machine& m);
void InitEventLog(Machine& m);

// Bytes as "x" and two lower-case hex digits each, for the machine's state files: never empty
// and free of blanks, so that fields stay apart; UnhexField undoes it, false on bad text.
std::string HexField(const std::string& bytes);
bool UnhexField(const std::string& text, std::string* bytes);

}  // namespace simwin::detail
