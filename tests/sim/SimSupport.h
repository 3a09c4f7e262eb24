// Running selfguard-sim on a scenario text inside a test, with its output captured.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "sim/Runner.h"

struct SimRun {
  int exit = -1;
  std::string out;
  std::string err;
};

inline std::string ReadAll(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

// Writes `scenario` to a temporary file and runs "selfguard-sim run FILE" with `extra` options.
inline SimRun RunSim(const std::string& scenario, const std::vector<std::string>& extra = {}) {
  char path[] = "/tmp/sg-sim-test-XXXXXX.json";
  const int fd = mkstemps(path, 5);
  if (fd < 0) std::abort();
  close(fd);
  std::ofstream(path) << scenario;
  std::vector<std::string> args = {"run", path};
  args.insert(args.end(), extra.begin(), extra.end());
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  SimRun run;
  run.exit = sgsim::SimMain(args, out, err);
  run.out = ReadAll(out);
  run.err = ReadAll(err);
  std::fclose(out);
  std::fclose(err);
  std::remove(path);
  return run;
}
