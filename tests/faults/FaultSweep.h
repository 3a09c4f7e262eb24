// The fault sweep: a flow is run once to record the calls it makes, then once per recorded call
// with that call failing, each run in a child process of its own (fresh process-wide values, and
// a crash or a sanitizer report ends only that run). After each run the child checks the
// invariants and runs the next step without faults; it reports what it found on a pipe.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/simwin/SimWin.h"

namespace faultsweep {

// One call of the flow: its API, the arguments a fault filter can match (handle values left
// out: they name objects, not places in the code), and which matching call it is (0 = first).
struct Site {
  std::string api;
  std::map<std::string, std::string> args;
  int occurrence = 0;
  std::string Describe() const;
};

// A finding the sweep knows of and leaves, with the reason: it applies to the runs that fail
// `api` (empty: any) and report a problem containing `problem`.
struct KnownException {
  std::string api;
  std::string problem;
  std::string why;
  uint32_t error = 0;  // only runs that fail the call with this code (0: any)
};

// The child's side: where a check that fails reports itself.
void Fail(const std::string& what);
#define SWEEP_CHECK(cond, what)                       \
  do {                                                \
    if (!(cond)) ::faultsweep::Fail(std::string(what)); \
  } while (0)

struct Flow {
  const char* name;
  // Sets the machine up and brings it to the point where the flow starts (no faults).
  std::function<void()> arrange;
  // The flow itself; the faulted call happens here.
  std::function<void()> run;
  // The invariants, once the flow has ended and the faults are cleared.
  std::function<void()> check;
  // The next step, without faults, and what it must achieve.
  std::function<void()> next;
  std::vector<KnownException> known;
};

// The error codes Windows (or the host) gives for a failing call of `api`; none for a call
// without a result, nor for the closes (CloseHandle, CloseServiceHandle, RegCloseKey,
// CloseEventLog), which fail only for a handle that is not open.
const std::vector<uint32_t>& ErrorsFor(const std::string& api);

// In the child: the API whose call the run fails (empty in the fault-free run), and whether the
// failed call was the host's sending of a task's answer (which the server then never sees).
const std::string& FaultedApi();
bool AnswerLost();

struct SweepResult {
  size_t sites = 0;  // calls recorded in the fault-free run
  size_t runs = 0;   // faulted runs
  size_t known = 0;  // problems left as known exceptions
};

// Records the flow's calls, then fails each in turn with each of its codes; every finding is a
// test failure naming the site and the code. A long flow is split into `shards` ctest cases:
// this one fails the calls whose index in the record is `shard` modulo `shards`.
SweepResult Sweep(const Flow& flow, size_t shard = 0, size_t shards = 1);

}  // namespace faultsweep
