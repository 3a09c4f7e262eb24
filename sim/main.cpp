// selfguard-sim: runs the self-guard module through a scenario on a simulated Windows machine.
#include <cstdio>
#include <string>
#include <vector>

#include "sim/Runner.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return sgsim::SimMain(args, stdout, stderr);
}
