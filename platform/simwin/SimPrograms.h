// simwin control side of programs: how a program of the machine behaves when it is started.
// Module code never includes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simwin {

struct ProgramBehaviour {
  // "stopdriver": stops and deletes the KyrSecGuard service; "nothing": does nothing;
  // "fail": the start itself fails.
  std::string action = "nothing";
  std::string output;      // what it prints
  uint64_t runForMs = 0;   // how long it runs before it ends
  uint32_t exitCode = 0;
  uint32_t startError = 2;  // with "fail": the error the start fails with
};

// Sets (or replaces) the behaviour of the program at a Windows path (compared without regard
// to case and separator).
void SetProgram(const std::string& path, const ProgramBehaviour& behaviour);
void ClearPrograms();

// The behaviour of a program started with `args`: its own entry, or else "stopdriver" when the
// arguments hold "--stopdriver", else "nothing".
ProgramBehaviour ProgramFor(const std::string& path, const std::vector<std::string>& args);

// Every program start, in order (path and arguments as given).
struct ProgramStart {
  std::string path;
  std::vector<std::string> args;
  std::string workDir;
  std::string controlGroup;
};
void RecordProgramStart(const ProgramStart& start);
std::vector<ProgramStart> ProgramStarts();

}  // namespace simwin
