// Reads the JSON Lines transcript of a generated life and checks the invariants that hold after
// every step of every life.
#pragma once

#include <string>
#include <vector>

namespace sgsoak {

struct Verdict {
  std::vector<std::string> violations;
  int boots = 0;
  int tasksAccepted = 0;
  int tasksAnswered = 0;
  int tasksRefusedFull = 0;  // answered -130: nine were waiting
  int stopsInFlow = 0;       // StopWork calls that waited for a flow under way
  int launches = 0;
  int eventsChecked = 0;
  long long virtualMs = 0;
};

// `transcript` is selfguard-sim's output with --json; `stderrText` what it wrote on standard
// error (sanitizer reports); `exitStatus` how it ended (-signal when killed).
Verdict CheckTranscript(const std::string& transcript, const std::string& stderrText, int exitStatus);

}  // namespace sgsoak
