// simwin control side of programs: how a program of the machine behaves when it is started.
// Module code never includes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simwin {

struct ProgramBehaviour {
  // "stopdriver": stops and deletes the KyrSecGuard service when its run ends; "nothing": does
  // nothing; "fail": the start itself fails (no process, no output).
  std::string action = "nothing";
  std::string output;      // what it prints; a caller that waits gets it even after a time-out
  uint64_t runForMs = 0;   // how long it runs on the host clock before it ends (0: at once)
  uint32_t exitCode = 0;
  uint32_t startError = 2;  // with "fail": the error the start fails with
};

// Sets (or replaces) the behaviour of the program at a Windows path (compared without regard
// to case and separator).
void SetProgram(const std::string& path, const ProgramBehaviour& behaviour);
// Forgets every behaviour and start record (a machine reset does this).
void ClearPrograms();
// Changes with every ClearPrograms: a run begun before belongs to a machine that is gone, and
// must not act on the new one when it ends.
uint64_t ProgramsGeneration();

// The behaviour of a program started with `args`: its own entry, or else "stopdriver" when the
// arguments hold "--stopdriver", else "nothing".
ProgramBehaviour ProgramFor(const std::string& path, const std::vector<std::string>& args);

// Every program start, in order (path and arguments as given). The process utility's waiting
// start records failed starts too; CToolUtil::StartProcess records only the programs it started.
// A start failed by an injected fault of the host operation is not recorded.
struct ProgramStart {
  std::string path;
  std::vector<std::string> args;
  std::string workDir;       // empty: the starter's own (StartProcessAndWait names none)
  std::string controlGroup;
  int64_t timeoutMs = -1;    // how long the starter waits for its end; -1: it does not wait
  std::vector<int> hostValues;  // StartProcessAndWait's fixed values nA..nF, in order
  int64_t pid = 0;           // 0 when the start failed
  uint32_t startError = 0;   // why the start failed (0: it started)
  uint32_t exitCode = 0;     // what it ends with when it runs to its end
};
void RecordProgramStart(const ProgramStart& start);
std::vector<ProgramStart> ProgramStarts();

}  // namespace simwin
