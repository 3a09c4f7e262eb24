// The KyrSecGuard driver's interface: device name, control codes and the event record.
//
// Defined once, here, for every side that speaks it: the module's command channel (kernel/),
// simwin's driver model and the Windows test-double driver. Fixed-width types only; every size
// and offset is checked at compile time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace secguard {

// The driver's service name and the Win32 name of the device it creates once loaded.
constexpr char kServiceName[] = "KyrSecGuard";
constexpr char kDevicePath[] = "\\\\.\\KyrSecGuard";

// CTL_CODE(FILE_DEVICE_UNKNOWN, function, METHOD_BUFFERED, FILE_ANY_ACCESS)
constexpr uint32_t ControlCode(uint32_t function) { return (0x22u << 16) | (function << 2); }

constexpr uint32_t IOCTL_QUERY_FLAG_B = ControlCode(1);        // out: 4-byte value
constexpr uint32_t IOCTL_SET_PROTECT = ControlCode(2);         // in: 4-byte 1 or 0
constexpr uint32_t IOCTL_ADD_SAFE_PATH = ControlCode(3);       // in: UTF-16 path + NUL
constexpr uint32_t IOCTL_ADD_OTHER_PATH = ControlCode(4);      // in: UTF-16 path + NUL
constexpr uint32_t IOCTL_SET_WORK_MODE = ControlCode(7);       // in: 4-byte mode
constexpr uint32_t IOCTL_QUERY_VALUE = ControlCode(8);         // out: 4-byte value
constexpr uint32_t IOCTL_SET_UNLOAD_ROUTINE = ControlCode(9);  // no buffers
constexpr uint32_t IOCTL_GET_EVENT = ControlCode(10);          // out: one EventRecord
constexpr uint32_t IOCTL_QUERY_FLAG_A = ControlCode(11);       // out: 4-byte value
constexpr uint32_t IOCTL_SET_SERVICE_PROTECT = ControlCode(12);  // in: 4-byte 1 or 0
constexpr uint32_t IOCTL_ADD_REGISTRY_PATH = ControlCode(13);  // in: UTF-16 path + NUL
constexpr uint32_t IOCTL_ADD_SERVICE_PID = ControlCode(14);    // in: 8-byte process id
constexpr uint32_t IOCTL_NOTIFY = ControlCode(100);            // no buffers

static_assert(IOCTL_QUERY_FLAG_B == 0x220004, "control code");
static_assert(IOCTL_SET_PROTECT == 0x220008, "control code");
static_assert(IOCTL_ADD_SAFE_PATH == 0x22000C, "control code");
static_assert(IOCTL_ADD_OTHER_PATH == 0x220010, "control code");
static_assert(IOCTL_SET_WORK_MODE == 0x22001C, "control code");
static_assert(IOCTL_QUERY_VALUE == 0x220020, "control code");
static_assert(IOCTL_SET_UNLOAD_ROUTINE == 0x220024, "control code");
static_assert(IOCTL_GET_EVENT == 0x220028, "control code");
static_assert(IOCTL_QUERY_FLAG_A == 0x22002C, "control code");
static_assert(IOCTL_SET_SERVICE_PROTECT == 0x220030, "control code");
static_assert(IOCTL_ADD_REGISTRY_PATH == 0x220034, "control code");
static_assert(IOCTL_ADD_SERVICE_PID == 0x220038, "control code");
static_assert(IOCTL_NOTIFY == 0x220190, "control code");

// Paths the driver takes and gives are at most 260 UTF-16 units including their NUL.
constexpr size_t kPathUnits = 260;

// Event kinds the module reports.
enum EventType : int32_t {
  EVENT_OPEN = 3,
  EVENT_RENAME = 6,
  EVENT_UNLINK = 7,
  EVENT_LINK = 8,
  EVENT_OPEN_PROCESS = 10,
  EVENT_REGISTRY = 13,
  EVENT_OPEN_THREAD = 14,
  EVENT_MODIFY_SECURITY = 15,
};

#pragma pack(push, 1)

// Kind-specific area of file events: a path, then a second path or the flags.
struct FileEventArea {
  uint16_t path[kPathUnits];
  union {
    uint16_t path2[kPathUnits];
    uint32_t flags;
  };
};

// Kind-specific area of process and thread open events.
struct ProcessEventArea {
  int64_t targetPid;
  char targetName[16];  // short image name, not necessarily NUL-terminated
  uint32_t desiredAccess;
};

// Kind-specific area of registry events: the key path fills the rest of the record.
struct RegistryEventArea {
  uint32_t operation;
  uint16_t keyPath[518];
};

// One event as the driver hands it out, little-endian.
struct EventRecord {
  uint32_t reserved0;
  int32_t type;
  uint8_t reserved8[8];
  int64_t pid;
  uint8_t reserved24[16];
  uint16_t path[kPathUnits];
  int64_t parentPid;
  uint8_t reserved568[16];
  uint16_t parentPath[kPathUnits];
  union {
    FileEventArea file;
    ProcessEventArea process;
    RegistryEventArea registry;
    uint8_t raw[1040];
  };
};

#pragma pack(pop)

constexpr size_t kEventRecordSize = 2144;

static_assert(sizeof(FileEventArea) == 1040, "file area size");
static_assert(sizeof(RegistryEventArea) == 1040, "registry area size");
static_assert(sizeof(EventRecord) == kEventRecordSize, "record size");
static_assert(offsetof(EventRecord, type) == 4, "type offset");
static_assert(offsetof(EventRecord, pid) == 16, "pid offset");
static_assert(offsetof(EventRecord, path) == 40, "path offset");
static_assert(offsetof(EventRecord, parentPid) == 560, "parent pid offset");
static_assert(offsetof(EventRecord, parentPath) == 584, "parent path offset");
static_assert(offsetof(EventRecord, file) == 1104, "kind area offset");
static_assert(offsetof(EventRecord, file) + offsetof(FileEventArea, path2) == 1624, "path2");
static_assert(offsetof(EventRecord, file) + offsetof(FileEventArea, flags) == 1624, "flags");
static_assert(offsetof(EventRecord, process) + offsetof(ProcessEventArea, targetPid) == 1104,
              "target pid");
static_assert(offsetof(EventRecord, process) + offsetof(ProcessEventArea, targetName) == 1112,
              "target name");
static_assert(offsetof(EventRecord, process) + offsetof(ProcessEventArea, desiredAccess) == 1128,
              "desired access");
static_assert(offsetof(EventRecord, registry) + offsetof(RegistryEventArea, operation) == 1104,
              "registry operation");
static_assert(offsetof(EventRecord, registry) + offsetof(RegistryEventArea, keyPath) == 1108,
              "registry key path");

// Byte offsets, for code that reads the record as bytes.
constexpr size_t kOffType = 4;
constexpr size_t kOffPid = 16;
constexpr size_t kOffPath = 40;
constexpr size_t kOffParentPid = 560;
constexpr size_t kOffParentPath = 584;
constexpr size_t kOffArea = 1104;
constexpr size_t kOffSecond = 1624;
constexpr size_t kOffTargetName = 1112;
constexpr size_t kOffDesiredAccess = 1128;
constexpr size_t kOffKeyPath = 1108;
constexpr size_t kPathBytes = kPathUnits * 2;
constexpr size_t kKeyPathBytes = kEventRecordSize - kOffKeyPath;

static_assert(kOffPath + kPathBytes == kOffParentPid, "path field width");
static_assert(kOffParentPath + kPathBytes == kOffArea, "parent path field width");
static_assert(kOffSecond + kPathBytes == kEventRecordSize, "second path field width");

}  // namespace secguard
