// A scenario file, read and checked in full before anything runs.
//
// Every problem is a ScenarioError whose text names where it is: "step 3: fault.times: ...",
// "machine.os.arch: ...", or the position of a JSON syntax error.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host/ref/HostControl.h"
#include "platform/simwin/SimPrograms.h"
#include "platform/simwin/SimServices.h"
#include "platform/simwin/SimSystem.h"
#include "platform/simwin/SimWin.h"

namespace sgsim {

// what() names the member ("step 3: fault.times: ..."); Line() and Column() (1-based; 0 when
// unknown) where in the text it is.
class ScenarioError : public std::runtime_error {
 public:
  explicit ScenarioError(const std::string& what, int line = 0, int column = 0)
      : std::runtime_error(what), m_line(line), m_column(column) {}
  int Line() const { return m_line; }
  int Column() const { return m_column; }

 private:
  int m_line;
  int m_column;
};

// What a file holds: bytes as they are stored, or a text stored scrambled as the launch
// bookkeeping files are.
struct FileContent {
  std::string bytes;  // with `scrambled`: the text before scrambling
  bool scrambled = false;
};

struct FileSpec {
  std::string path;
  bool hasContent = false;
  FileContent content;
  bool hasAge = false;
  uint64_t ageMs = 0;
  bool remove = false;  // a "file" step with "delete": true
};

struct RegistrySpec {
  std::string key;
  std::string name;      // empty with hasName false: the key itself (delete only)
  bool hasName = false;
  bool isDword = false;  // else REG_SZ
  uint32_t dword = 0;
  std::string sz;
  bool isVolatile = false;
  bool remove = false;
};

struct ProgramSpec {
  std::string path;
  simwin::ProgramBehaviour behaviour;
};

struct EventSpec {
  uint32_t id = 0;
  uint64_t agoMs = 0;
  std::string source;  // empty: Windows' own for 41, 1001 and 6008
  std::vector<std::string> strings;
  std::vector<uint8_t> data;
};

struct MachineSpec {
  simwin::OsSettings os;
  hostref::HostSetup host;  // paths, host program, client version
  uint64_t freeMb = 10240;
  bool diskFull = false;
  int64_t nowMs = 0;
  uint64_t uptimeMs = 3600000;
  std::map<std::string, std::string> drives;
  bool shippedDriver = true;
  std::vector<FileSpec> files;
  std::vector<simwin::Process> processes;
  std::vector<simwin::ServiceInfo> services;
  std::vector<RegistrySpec> registry;
  std::vector<EventSpec> eventLog;
  // CrashControl values: a number is a REG_DWORD, a text a REG_EXPAND_SZ.
  std::vector<std::pair<std::string, Json::Value>> crashControl;
  std::vector<ProgramSpec> programs;
  uint64_t mtIntervalMs = 300000;
  // How many of the most recent emulated calls simwin's call record keeps in each boot; 0 (the
  // default) keeps none, as a long run would otherwise grow with every call.
  size_t callRecord = 0;
};

enum class ExpectKind {
  kSent, kNotSent, kIpcSent, kLog, kNoLog, kResult, kState, kMt, kMtInfo,
  kService, kDriver, kFile, kRegistry, kConfig, kCalled,
};

struct Expectation {
  ExpectKind kind = ExpectKind::kState;
  std::string kindName;  // as written: "sent", "noLog", ...
  uint64_t withinMs = 0;
  std::string type;      // message type (sent, notSent, ipcSent), API name (called)
  bool hasMatch = false;
  Json::Value match;     // SUBSET (sent, notSent, ipcSent), or the pattern of result, mtInfo,
                         // driver, config, and the value of mt
  bool hasRaw = false;
  std::string raw;
  bool hasTrace = false;
  std::string trace;
  bool hasClient = false;
  std::string client;
  std::string text;      // log, noLog
  int level = -1;        // log, noLog: -1 any
  int64_t state = 0;
  std::string name;      // mt, service
  std::string serviceState;  // "running", "stopped", ..., "absent"
  // file: exists and content; registry: exists, value.
  FileSpec file;
  bool exists = true;
  RegistrySpec reg;
  bool regHasValue = false;
  // called: the arguments a call must have, and how many such calls (-1: at least one).
  std::map<std::string, std::string> callArgs;
  int64_t times = -1;
};

enum class StepKind {
  kStart, kStop, kCall, kServer, kIpc, kDriverEvent, kWait, kReboot, kProcessStart,
  kProcessKill, kFile, kRegistry, kProgram, kDisk, kFault, kExpect,
};

enum class RebootKind { kClean, kUnexpected, kCrash };

struct Step {
  int number = 0;         // 1-based, as messages name it
  std::string label;
  StepKind kind = StepKind::kWait;
  std::string actionName;  // "server", "expect", ...
  std::string actionText;  // the action as written, compact
  Json::Value actionJson;  // the same, parsed

  std::string name;        // call name; message type
  std::string content;     // message content, as it stands
  std::string from = "orvel_test";  // ipc sender
  std::vector<uint8_t> record;      // driverEvent
  uint64_t durationMs = 0;          // wait
  RebootKind reboot = RebootKind::kClean;
  uint64_t bootTimeMs = 30000;
  uint32_t bugCheckCode = 0x000000D1;  // crash reboot
  simwin::Process process;          // process start
  bool killByPid = true;
  int64_t killPid = 0;
  std::string killName;
  FileSpec file;
  RegistrySpec reg;
  ProgramSpec program;
  // disk: what changes; a member not given stays as it is.
  bool hasFreeMb = false;
  uint64_t freeMb = 0;
  bool hasDiskFull = false;
  bool diskFull = false;
  simwin::FaultSpec fault;
  Expectation expect;
};

struct Scenario {
  std::string name;
  std::string description;
  uint64_t seed = 1;
  bool hasSeed = false;
  MachineSpec machine;
  std::vector<Step> steps;
  std::string text;  // the file as read
};

// Reads a scenario from its text; throws ScenarioError.
Scenario ParseScenario(const std::string& text);

// Reads and checks a scenario text without running it: "" when it is valid, else what is wrong,
// "LINE:COLUMN: MEMBER: MESSAGE" (the position left out when it is not known).
std::string CheckScenarioText(const std::string& text);

// The host program's pid, and the processes every machine has.
constexpr int64_t kHostPid = 1000;
constexpr int64_t kSystemPid = 4;
constexpr int64_t kCsrssPid = 600;

}  // namespace sgsim
