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

// How many records the driver holds before it refuses more.
constexpr uint32_t kQueueCapacity = 32;

#pragma pack(push, 1)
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

static_assert(sizeof(DriverConfig) == 44 + 2 * 2 * secguard::kPathUnits, "config size");

}  // namespace secguard_test
