// On the real machine scenarios run one at a time, each in a fresh Wine prefix that the caller
// (scripts/scenarios-windows.sh) prepares: a suite, which needs a process per scenario on one
// machine, is the Linux build's.
#include "sim/Runner.h"

namespace sgsim {

int RunSuite(const CommandLine&, FILE*, FILE* err) {
  std::fprintf(err,
               "selfguard-sim: a suite runs on the Linux build; on the real machine run one scenario at a time\n");
  return kExitInvalid;
}

}  // namespace sgsim
