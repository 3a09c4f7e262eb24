// The host process of one boot, as selfguard-sim runs it: the machine's set-up, the steps and
// the expectations, and the records of what the module's threads write. Internal to the runner.
#pragma once

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/Clock.h"
#include "host/ref/HostControl.h"
#include "sim/Boot.h"
#include "sim/Scenario.h"
#include "sim/Transcript.h"

namespace sgsim {

constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

// The folder of the host program (appDir), "/"-separated, without a trailing slash.
std::string AppFolder(const MachineSpec& machine);

// A message content as the transcript and matching see it: parsed when it is JSON, else the
// text itself.
Json::Value ContentValue(const std::string& content);
// Content for the human transcript: compact JSON when it is JSON, else the quoted text.
std::string ContentText(const std::string& content);

// What an expectation found.
struct Verdict {
  bool holds = false;
  Json::Value seen;      // for the JSON transcript
  std::string seenText;  // for the human one
  long take = -1;        // the message a positive message expectation takes
  std::string okText;    // what the human transcript says when it holds
};

// A line written by a module thread, waiting to be put out at the next quiet moment.
struct PendingLine {
  int64_t wallMs = 0;
  std::string kind;
  Fields fields;
  std::string human;
};

// Runs the steps of one boot in this process: brings the machine and the host up (from the
// scenario's set-up at the first boot, from the saved machine after a reboot), runs each step,
// lets the module's threads settle after it, and reports to the runner over `report`.
class CBootRunner {
 public:
  CBootRunner(const Scenario& scenario, const RunOptions& options, const BootStart& start, FILE* transcript, FILE* report)
      : m_scenario(scenario),
        m_machine(scenario.machine),
        m_options(options),
        m_start(start),
        m_out(transcript, options.json, scenario.machine.nowMs),
        m_report(report) {
    m_out.SetBoot(start.boot);
    m_out.SetRecord(options.record);
  }

  bool Run();

 private:
  // --- set-up -------------------------------------------------------------------------------
  void BringUp();
  // The machine as this boot finds it (the machine layer: sim/simwin/ or sim/win32/).
  void MachineUp();
  void SetUpFirstBoot();
  // The files a first boot finds: `files` (the machine's own), then the host program, the
  // shipped drivers and machine.files, each written as a file step writes it.
  void WriteFirstBootFiles(std::vector<FileSpec> files);
  // A part of the set-up that failed: counted as a failed expectation of the boot.
  void SetUpError(const std::string& text);
  // What Windows writes at the boot after an unclean shutdown, and what the System log holds.
  void RecordUncleanShutdown();
  void ShowSystemLog();
  void SetUpIdentity();
  void StartWatchdog();
  void StopWatchdog();
  void InstallSinks();

  // --- records written by the module's threads -----------------------------------------------
  void AddPending(PendingLine line);
  void Flush();
  void Settle();
  void NoteUndelivered();
  // For the record: the module's state and the driver's, whenever they change.
  void Observe();
  // The module's state and the driver's, as the machine layer sees them.
  void ObserveMachine(int* state, bool* loaded, bool* protect);
  void Progress();

  // --- time ---------------------------------------------------------------------------------
  uint64_t Mono() const { return qvt::CClock::MonoMs(); }
  int64_t Wall() const { return qvt::CClock::WallMs(); }
  void Pass(uint64_t ms);
  void WaitUntil(uint64_t monoDeadline, bool wakeOnRecords);
  void CollectIfDue();

  // --- steps --------------------------------------------------------------------------------
  // Returns false when the boot ends here (a reboot).
  bool RunStep(size_t index);
  void StepLine(const Step& step);
  void Result(const std::string& operation, bool value);
  void Note(const std::string& text);
  void StepError(const Step& step, const std::string& text);
  void Report(const std::string& line);
  void Reboot(const Step& step, size_t index);
  void Teardown();

  void DoStart(const Step& step);
  void DoStop(const Step& step);
  void DoCall(const Step& step);
  void DoDriverEvent(const Step& step);
  void DoProcessStart(const Step& step);
  void DoProcessKill(const Step& step);
  void DoFile(const Step& step);
  void DoRegistry(const Step& step);
  void DoProgram(const Step& step);
  void DoDisk(const Step& step);
  void DoFault(const Step& step);
  bool SaveMachine(std::string* error);
  bool WriteFile(const FileSpec& file, std::string* error);
  bool SetFileAge(const std::string& path, uint64_t ageMs, std::string* error);

  // --- expectations -------------------------------------------------------------------------
  void Expect(const Step& step);
  Verdict Evaluate(const Expectation& e);
  Verdict EvaluateMessages(const Expectation& e);
  Verdict EvaluateLog(const Expectation& e);
  // The other kinds: the module's records and state, and what lies on the machine.
  Verdict EvaluateMachine(const Expectation& e);
  void Take(const Expectation& e, long index);

  const Scenario& m_scenario;
  const MachineSpec& m_machine;
  const RunOptions& m_options;
  BootStart m_start;
  CTranscript m_out;
  FILE* m_report;

  // Written by the sinks on the module's threads.
  std::mutex m_lock;
  std::vector<hostref::SentMessage> m_sent;
  std::vector<bool> m_sentTaken;
  std::vector<hostref::IpcSent> m_ipc;
  std::vector<bool> m_ipcTaken;
  std::vector<hostref::LogLine> m_logs;
  std::vector<PendingLine> m_pending;
  bool m_mute = false;
  qvt::CClockEvent* m_wake = nullptr;  // set whenever a line is written

  size_t m_undeliveredSeen = 0;
  uint64_t m_nextCollection = kNever;
  bool m_hasCollection = false;
  Json::Value m_lastCollection;

  int m_moduleRefs = 0;  // references the host holds (start steps)
  std::string m_crashDump;  // the dump the boot after a crash wrote, if any
  bool m_hasResult = false;
  Json::Value m_lastResult;

  // Watchdog (real time, outside the clock).
  std::thread m_watchdog;
  std::mutex m_watchLock;
  std::condition_variable m_watchCv;
  bool m_watchStop = false;
  std::atomic<int> m_currentStep{0};

  int m_seenState = -1;
  int m_seenDriver = -1;  // loaded + 2 * protect
  std::chrono::steady_clock::time_point m_lastProgress{};
};

}  // namespace sgsim
