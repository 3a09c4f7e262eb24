// Control codes of the test-double KyrSecGuard driver that the real driver does not have: a
// test queues event records and reads back the configuration the module sent. Shared by the
// driver and its tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/SecGuardDriverInterface.h"

namespace secguard_test {

constexpr uint32_t IOCTL_TEST_QUEUE_EVENT = secguard::ControlCode(0x800);  // in: one EventRecord
constexpr uint32_t IOCTL_TEST_GET_CONFIG = secguard::ControlCode(0x801);   // out: DriverConfig
// in: PathQuery; out: that path as received (UTF-16 units and their NUL). An index past what
// the driver keeps is refused (STATUS_INVALID_PARAMETER).
constexpr uint32_t IOCTL_TEST_GET_PATH = secguard::ControlCode(0x802);

// How many records the driver holds before it refuses more.
constexpr uint32_t kQueueCapacity = 32;

// How many paths of each kind the driver keeps, in the order received; it counts them all.
constexpr uint32_t kKeptPaths = 64;

enum PathKind : uint32_t { kSafePath = 0, kOtherPath = 1, kRegistryPath = 2 };

#pragma pack(push, 1)
struct PathQuery {
  uint32_t kind;   // PathKind
  uint32_t index;  // 0 for the first received
};

// Everything the driver was told, as it keeps it.
struct DriverConfig {
  uint32_t protect;
  uint32_t serviceProtect;
  int32_t workMode;
  uint32_t unloadAllowed;
  int64_t servicePid;
  uint32_t safePaths;
  uint32_t otherPaths;
  uint32_t registryPaths;
  uint32_t notifies;
  uint32_t queued;
  uint16_t lastSafePath[secguard::kPathUnits];
  uint16_t lastRegistryPath[secguard::kPathUnits];
};
#pragma pack(pop)

static_assert(sizeof(PathQuery) == 8, "path query size");
static_assert(sizeof(DriverConfig) == 44 + 2 * 2 * secguard::kPathUnits, "config size");

}  // namespace secguard_test
