// The randomized life of one machine: from a seed, a scenario of weeks of virtual time.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sgsoak {

// The random sources, one per part of the machine's life, each seeded from the run's seed so
// that a change in how one part draws leaves the others as they were.
struct SubSeeds {
  uint64_t machine = 0;
  uint64_t server = 0;
  uint64_t ipc = 0;
  uint64_t driver = 0;
  uint64_t lifecycle = 0;
  uint64_t faults = 0;
  uint64_t programs = 0;
};

SubSeeds DeriveSubSeeds(uint64_t seed);
std::string DescribeSubSeeds(const SubSeeds& s);

// A group of steps that belong together (one command burst, one reboot and its start, ...),
// ending with a quiet wait and the probes that the checker reads. Shrinking cuts whole episodes.
struct Episode {
  std::string kind;
  std::vector<Json::Value> steps;
};

struct Life {
  uint64_t seed = 0;
  SubSeeds subSeeds;
  Json::Value machine;
  std::vector<Episode> episodes;  // the first one starts the module
  std::vector<Episode> tail;      // brings the last life to rest, so that waiting tasks run
  uint64_t virtualMs = 0;         // how long the life lasts, all episodes included
};

// Labels the checker recognises.
constexpr char kProbeState[] = "probe state";
constexpr char kProbeDriver[] = "probe driver";
constexpr char kProbeLock[] = "probe lock";
constexpr char kSoft[] = "soft";          // a step that may find nothing to act on
constexpr char kEventCheck[] = "event check";  // a driver event that must reach the server

Life GenerateLife(uint64_t seed, unsigned days);

// The scenario of the first `episodes` episodes (all when larger), then the tail.
Json::Value ScenarioOf(const Life& life, size_t episodes);
size_t StepCount(const Life& life, size_t episodes);

}  // namespace sgsoak
