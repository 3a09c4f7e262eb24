// A scenario file, through the runner's reading and checking of it. A file is either refused
// with a ScenarioError (the runner's exit status 2) or accepted; anything else that escapes
// would end the runner, and ends the fuzzer as a finding.
#include "sim/Scenario.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    sgsim::ParseScenario(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const sgsim::ScenarioError&) {
  }
  return 0;
}
