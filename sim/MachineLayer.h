// What the machine under the runner can do. The runner's steps, expectations and transcript
// are the same on both builds; the machine is simwin's on Linux (sim/simwin/) and the real one on
// Windows (sim/win32/), which leaves out what only a simulated machine can do.
#pragma once

#include <string>

#include "sim/Scenario.h"

namespace sgsim {

// Empty when this machine can run every step and set-up of the scenario; else what it cannot,
// named as a scenario error names it ("step 7: reboot: ..."), for exit status 2.
std::string MachineRefusal(const Scenario& scenario);

}  // namespace sgsim
