#include "sim/Scenario.h"

#include <algorithm>
#include <limits>
#include <set>

#include "sim/Base64.h"
#include "sim/DriverEvent.h"
#include "sim/Duration.h"
#include "sim/JsonText.h"
#include "sim/SubsetMatch.h"

namespace sgsim {

namespace {

const char* const kStepKinds[] = {"start", "stop", "call", "server", "ipc", "driverEvent", "wait", "reboot",
                                  "process", "file", "registry", "program", "disk", "fault", "expect"};
const char* const kCalls[] = {"IsWork", "StartWork", "StopWork", "DisableServiceProtectFroUpdate",
                              "StartSelfGuardModuleForUninstall", "UninstallSelfGuardForUninstall"};

struct ExpectKindName {
  const char* name;
  ExpectKind kind;
  const char* modifiers;  // members that may go with it, besides "within"
};
const ExpectKindName kExpectKinds[] = {
    {"sent", ExpectKind::kSent, "match raw trace"},
    {"notSent", ExpectKind::kNotSent, "match trace"},
    {"ipcSent", ExpectKind::kIpcSent, "match client"},
    {"log", ExpectKind::kLog, "level"},
    {"noLog", ExpectKind::kNoLog, "level"},
    {"result", ExpectKind::kResult, ""},
    {"state", ExpectKind::kState, ""},
    {"mt", ExpectKind::kMt, ""},
    {"mtInfo", ExpectKind::kMtInfo, ""},
    {"service", ExpectKind::kService, ""},
    {"driver", ExpectKind::kDriver, ""},
    {"file", ExpectKind::kFile, ""},
    {"registry", ExpectKind::kRegistry, ""},
    {"config", ExpectKind::kConfig, ""},
    {"called", ExpectKind::kCalled, "match times"},
};
const char* const kModifiers[] = {"match", "raw", "trace", "client", "level", "times", "within"};

const char* const kDriverMembers[] = {"loaded",      "protect",       "serviceProtect", "workMode", "servicePid",
                                      "registryPaths", "safePaths",    "otherPaths",     "queued"};
const char* const kConfigMembers[] = {"selfGuardVersion", "driverState", "selfGuardConfig", "selfGuardConfigMd5"};
const char* const kServiceStates[] = {"stopped", "start_pending", "stop_pending", "running",
                                      "continue_pending", "pause_pending", "paused"};

template <size_t N>
std::string OneOf(const char* const (&names)[N]) {
  std::string out;
  for (size_t i = 0; i < N; ++i) {
    if (i) out += i + 1 == N ? " or " : ", ";
    out += names[i];
  }
  return out;
}

template <size_t N>
bool IsOneOf(const std::string& name, const char* const (&names)[N]) {
  for (const char* n : names) {
    if (name == n) return true;
  }
  return false;
}

// The text being parsed, for the line and column of an error.
thread_local const std::string* tl_text = nullptr;

void LineColumnOf(const Json::Value& v, int* line, int* column) {
  *line = 0;
  *column = 0;
  if (tl_text == nullptr) return;
  const size_t offset = static_cast<size_t>(v.getOffsetStart());
  if (offset >= tl_text->size() && !(offset == 0 && tl_text->empty())) return;
  *line = 1;
  *column = 1;
  for (size_t i = 0; i < offset; ++i) {
    if ((*tl_text)[i] == '\n') {
      ++*line;
      *column = 1;
    } else {
      ++*column;
    }
  }
}

[[noreturn]] void FailAt(const Json::Value& v, const std::string& text) {
  int line = 0;
  int column = 0;
  LineColumnOf(v, &line, &column);
  throw ScenarioError(text, line, column);
}

// How a value reads in an error message.
std::string Describe(const Json::Value& v) {
  switch (v.type()) {
    case Json::nullValue: return "null";
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue: return "the number " + CompactJson(v);
    case Json::stringValue: return "the text " + QuoteJson(v.asString());
    case Json::booleanValue: return v.asBool() ? "true" : "false";
    case Json::arrayValue: return "an array";
    case Json::objectValue: return "an object";
  }
  return "a value";
}

// The members of one JSON object, read with the place they are at, so that every error names
// it ("step 3: fault.times: ..."). Each member read counts as known; Done() rejects the rest.
class Members {
 public:
  Members(const Json::Value& object, std::string where, std::string path)
      : m_object(object), m_where(std::move(where)), m_path(std::move(path)) {
    if (!object.isObject()) Fail("", "expected an object, got " + Describe(object));
  }

  [[noreturn]] void Fail(const std::string& member, const std::string& message) const {
    std::string at = m_path;
    if (!member.empty()) at = at.empty() ? member : at + "." + member;
    std::string text = m_where;
    if (!at.empty()) text += (text.empty() ? "" : ": ") + at;
    const Json::Value* v = &m_object;
    if (!member.empty() && m_object.isObject()) {
      if (const Json::Value* found = m_object.find(member.data(), member.data() + member.size())) v = found;
    }
    FailAt(*v, text + ": " + message);
  }

  std::string Path(const std::string& member) const { return m_path.empty() ? member : m_path + "." + member; }
  const std::string& Where() const { return m_where; }

  bool Has(const std::string& name) const { return m_object.isMember(name); }

  const Json::Value* Get(const std::string& name) {
    m_known.insert(name);
    return m_object.isMember(name) ? &m_object[name] : nullptr;
  }

  const Json::Value& Required(const std::string& name, const std::string& what) {
    const Json::Value* v = Get(name);
    if (v == nullptr) Fail(name, "missing (" + what + ")");
    return *v;
  }

  std::string String(const std::string& name, const std::string& fallback, bool nonEmpty = false) {
    const Json::Value* v = Get(name);
    if (v == nullptr) return fallback;
    return AsString(name, *v, nonEmpty);
  }

  std::string RequiredString(const std::string& name, bool nonEmpty = true) {
    return AsString(name, Required(name, "a text"), nonEmpty);
  }

  std::string AsString(const std::string& name, const Json::Value& v, bool nonEmpty) const {
    if (!v.isString()) Fail(name, "expected a text, got " + Describe(v));
    if (nonEmpty && v.asString().empty()) Fail(name, "must not be empty");
    return v.asString();
  }

  int64_t Int(const std::string& name, int64_t fallback, int64_t min, int64_t max) {
    const Json::Value* v = Get(name);
    if (v == nullptr) return fallback;
    return AsInt(name, *v, min, max);
  }

  int64_t RequiredInt(const std::string& name, int64_t min, int64_t max) {
    return AsInt(name, Required(name, "a whole number"), min, max);
  }

  int64_t AsInt(const std::string& name, const Json::Value& v, int64_t min, int64_t max) const {
    const std::string range = "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
    if (!v.isIntegral() || v.isBool() || !v.isInt64() || v.asInt64() < min || v.asInt64() > max) {
      Fail(name, "expected " + range + ", got " + Describe(v));
    }
    return v.asInt64();
  }

  bool Bool(const std::string& name, bool fallback) {
    const Json::Value* v = Get(name);
    if (v == nullptr) return fallback;
    if (!v->isBool()) Fail(name, "expected true or false, got " + Describe(*v));
    return v->asBool();
  }

  uint64_t Duration(const std::string& name, uint64_t fallback) {
    const Json::Value* v = Get(name);
    if (v == nullptr) return fallback;
    return AsDuration(name, *v);
  }

  uint64_t AsDuration(const std::string& name, const Json::Value& v) const {
    std::string error;
    std::optional<uint64_t> ms = ParseDuration(v, &error);
    if (!ms) Fail(name, error);
    return *ms;
  }

  // Every member must have been read.
  void Done() const {
    for (const std::string& name : m_object.getMemberNames()) {
      if (m_known.count(name)) continue;
      std::string known;
      for (const std::string& k : m_known) known += (known.empty() ? "" : ", ") + k;
      Fail(name, "unknown member (expected " + (known.empty() ? std::string("none") : known) + ")");
    }
  }

 private:
  const Json::Value& m_object;
  std::string m_where;
  std::string m_path;
  std::set<std::string> m_known;
};

uint32_t ToDword(Members& m, const std::string& name, const Json::Value& v) {
  return static_cast<uint32_t>(m.AsInt(name, v, 0, std::numeric_limits<uint32_t>::max()));
}

// A Windows path as the process utility reports it: "/" separators.
std::string SlashPath(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

void CheckDrivePath(Members& m, const std::string& member, const std::string& path) {
  const bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
                     (path[2] == '/' || path[2] == '\\');
  if (!drive) m.Fail(member, "expected a path on a drive such as \"C:/x/y\", got " + QuoteJson(path));
}

// A content given as "text", "base64" or "scrambled" (one of them); false when none is.
bool ReadContent(Members& m, FileContent* content) {
  int given = 0;
  if (const Json::Value* v = m.Get("text")) {
    content->bytes = m.AsString("text", *v, false);
    ++given;
  }
  if (const Json::Value* v = m.Get("base64")) {
    std::optional<std::string> bytes = DecodeBase64(m.AsString("base64", *v, false));
    if (!bytes) m.Fail("base64", "not valid Base64");
    content->bytes = *bytes;
    ++given;
  }
  if (const Json::Value* v = m.Get("scrambled")) {
    content->bytes = m.AsString("scrambled", *v, false);
    content->scrambled = true;
    ++given;
  }
  if (given > 1) m.Fail("", "give one of text, base64 and scrambled");
  return given == 1;
}

// A message content as written, compact. An object {"$base64": X} anywhere in it stands for
// the Base64 text of X (a text as it is, anything else its JSON as written), since the server
// wraps command parameters that way; everything else stays exactly as written.
bool IsBase64Helper(const Json::Value& v) { return v.isObject() && v.isMember("$base64"); }

void FindBase64Helpers(const Json::Value& v, std::vector<const Json::Value*>* out) {
  if (IsBase64Helper(v)) {
    out->push_back(&v);
    return;
  }
  if (v.isObject() || v.isArray()) {
    for (const Json::Value& child : v) FindBase64Helpers(child, out);
  }
}

std::string ContentAsWritten(const std::string& doc, const Json::Value& v, const std::string& where,
                             const std::string& member) {
  if (IsBase64Helper(v)) {
    if (v.size() != 1) throw ScenarioError(where + ": " + member + ": {\"$base64\": ...} holds nothing else");
    const Json::Value& payload = v["$base64"];
    const std::string bytes = payload.isString() ? payload.asString() : ContentAsWritten(doc, payload, where, member);
    return QuoteJson(EncodeBase64(bytes));
  }
  std::vector<const Json::Value*> helpers;
  FindBase64Helpers(v, &helpers);
  if (helpers.empty()) return RawCompact(doc, v);
  std::sort(helpers.begin(), helpers.end(),
            [](const Json::Value* a, const Json::Value* b) { return a->getOffsetStart() < b->getOffsetStart(); });
  std::string out;
  size_t pos = static_cast<size_t>(v.getOffsetStart());
  for (const Json::Value* helper : helpers) {
    const size_t start = static_cast<size_t>(helper->getOffsetStart());
    out += MinifyJsonText(doc.substr(pos, start - pos));
    out += ContentAsWritten(doc, *helper, where, member);
    pos = static_cast<size_t>(helper->getOffsetLimit());
  }
  out += MinifyJsonText(doc.substr(pos, static_cast<size_t>(v.getOffsetLimit()) - pos));
  return out;
}

// ---------------------------------------------------------------------------------------------
// machine
// ---------------------------------------------------------------------------------------------

FileSpec ParseMachineFile(const std::string& where, const std::string& path, const Json::Value& v) {
  FileSpec file;
  file.path = path;
  const std::string member = "machine.files." + path;
  if (v.isString()) {
    file.hasContent = true;
    file.content.bytes = v.asString();
    return file;
  }
  Members m(v, where, member);
  file.hasContent = ReadContent(m, &file.content);
  if (!file.hasContent) m.Fail("", "expected a text, or an object with text, base64 or scrambled");
  if (m.Has("age")) {
    file.hasAge = true;
    file.ageMs = m.Duration("age", 0);
  }
  m.Done();
  return file;
}

RegistrySpec ParseRegistryValue(Members& m, bool allowDelete) {
  RegistrySpec reg;
  reg.key = m.RequiredString("key");
  static const char* const kRoots[] = {"HKCR", "HKCU", "HKLM", "HKU", "HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER",
                                       "HKEY_LOCAL_MACHINE", "HKEY_USERS"};
  const std::string rootName = reg.key.substr(0, reg.key.find('\\'));
  std::string upper = rootName;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!IsOneOf(upper, kRoots)) {
    m.Fail("key", "expected a key path such as \"HKLM\\\\SOFTWARE\\\\X\", got " + QuoteJson(reg.key));
  }
  if (const Json::Value* name = m.Get("name")) {
    reg.hasName = true;
    reg.name = m.AsString("name", *name, false);
  }
  reg.remove = allowDelete && m.Bool("delete", false);
  if (allowDelete && m.Has("delete") && !reg.remove) m.Fail("delete", "takes true");
  const Json::Value* dword = m.Get("dword");
  const Json::Value* sz = m.Get("sz");
  if (reg.remove) {
    if (dword || sz) m.Fail("delete", "a value to delete takes no dword or sz");
    if (m.Has("volatile")) m.Fail("volatile", "does not go with delete");
    m.Get("volatile");
    return reg;
  }
  if (!reg.hasName) m.Fail("name", "missing (the value's name; \"\" for the default value)");
  if ((dword != nullptr) == (sz != nullptr)) m.Fail("", "give one of dword and sz");
  if (dword) {
    reg.isDword = true;
    reg.dword = ToDword(m, "dword", *dword);
  } else {
    reg.sz = m.AsString("sz", *sz, false);
  }
  reg.isVolatile = m.Bool("volatile", false);
  return reg;
}

simwin::Process ParseProcess(Members& m, bool allowParent) {
  simwin::Process p;
  p.path = m.RequiredString("path");
  CheckDrivePath(m, "path", p.path);
  p.path = SlashPath(p.path);
  p.pid = m.Int("pid", 0, 1, std::numeric_limits<int64_t>::max());
  p.cmdline = m.String("cmdline", "\"" + p.path + "\"");
  if (allowParent) p.parent = m.Int("parent", 0, 0, std::numeric_limits<int64_t>::max());
  if (p.pid == kSystemPid || p.pid == kCsrssPid || p.pid == kHostPid) {
    m.Fail("pid", std::to_string(p.pid) + " is taken by a process every machine has (System 4, csrss 600, host 1000)");
  }
  return p;
}

ProgramSpec ParseProgram(Members& m, const std::string& path) {
  ProgramSpec program;
  program.path = path;
  program.behaviour.action = m.String("action", "nothing");
  if (program.behaviour.action != "stopdriver" && program.behaviour.action != "nothing" &&
      program.behaviour.action != "fail") {
    m.Fail("action", "expected \"stopdriver\", \"nothing\" or \"fail\", got " + QuoteJson(program.behaviour.action));
  }
  program.behaviour.output = m.String("output", "");
  program.behaviour.runForMs = m.Duration("runFor", 0);
  program.behaviour.exitCode = static_cast<uint32_t>(m.Int("exitCode", 0, 0, std::numeric_limits<uint32_t>::max()));
  program.behaviour.startError =
      static_cast<uint32_t>(m.Int("startError", 2, 1, std::numeric_limits<uint32_t>::max()));
  return program;
}

void ParseOs(const Json::Value& v, MachineSpec& machine) {
  Members m(v, "", "machine.os");
  machine.os.major = static_cast<uint32_t>(m.Int("major", 10, 0, 0xFFFF));
  machine.os.minor = static_cast<uint32_t>(m.Int("minor", 0, 0, 0xFFFF));
  machine.os.build = static_cast<uint32_t>(m.Int("build", machine.os.build, 0, 0xFFFFFFFFll));
  machine.os.servicePackMajor = static_cast<uint16_t>(m.Int("servicePack", 0, 0, 0xFFFF));
  if (const Json::Value* server = m.Get("server")) {
    if (server->isBool()) {
      machine.os.productType = server->asBool() ? 3 : 1;
    } else if (server->isString() && server->asString() == "domainController") {
      machine.os.productType = 2;
    } else {
      m.Fail("server", "expected true, false or \"domainController\", got " + Describe(*server));
    }
  }
  const std::string arch = m.String("arch", "amd64");
  if (arch == "amd64") machine.os.architecture = 9;
  else if (arch == "ia64") machine.os.architecture = 6;
  else if (arch == "x86") machine.os.architecture = 0;
  else m.Fail("arch", "expected \"amd64\", \"ia64\" or \"x86\", got " + QuoteJson(arch));
  m.Done();
}

MachineSpec ParseMachine(const Json::Value* value) {
  MachineSpec machine;
  std::string unused;
  machine.nowMs = *ParseInstant("2026-12-01T08:00:00Z", &unused);
  machine.drives = {{"C:", "\\Device\\HarddiskVolume3"}, {"D:", "\\Device\\HarddiskVolume4"}};
  if (value == nullptr) return machine;
  Members m(*value, "", "machine");

  if (const Json::Value* os = m.Get("os")) ParseOs(*os, machine);

  if (const Json::Value* paths = m.Get("paths")) {
    Members p(*paths, "", "machine.paths");
    machine.host.rootPath = p.String("root", machine.host.rootPath, true);
    machine.host.clientPath = p.String("client", machine.host.clientPath, true);
    machine.host.globalCfgPath = p.String("globalCfg", machine.host.globalCfgPath, true);
    machine.host.appDir = p.String("appDir", machine.host.appDir, true);
    CheckDrivePath(p, "root", machine.host.rootPath);
    CheckDrivePath(p, "client", machine.host.clientPath);
    CheckDrivePath(p, "globalCfg", machine.host.globalCfgPath);
    CheckDrivePath(p, "appDir", machine.host.appDir);
    p.Done();
  }
  machine.host.hostProgram = m.String("hostProgram", machine.host.hostProgram, true);
  if (machine.host.hostProgram.find_first_of("/\\") != std::string::npos) {
    m.Fail("hostProgram", "expected a file name, got " + QuoteJson(machine.host.hostProgram));
  }
  machine.host.clientVersion = m.String("clientVersion", machine.host.clientVersion);
  machine.freeMb = static_cast<uint64_t>(m.Int("freeMb", 10240, 0, int64_t{1} << 40));
  machine.diskFull = m.Bool("diskFull", false);
  if (const Json::Value* now = m.Get("now")) {
    std::string error;
    std::optional<int64_t> ms = ParseInstant(m.AsString("now", *now, true), &error);
    if (!ms) m.Fail("now", error);
    machine.nowMs = *ms;
  }
  machine.uptimeMs = m.Duration("uptime", machine.uptimeMs);

  if (const Json::Value* drives = m.Get("drives")) {
    Members d(*drives, "", "machine.drives");
    machine.drives.clear();
    for (const std::string& drive : drives->getMemberNames()) {
      const bool ok = drive.size() == 2 && std::isalpha(static_cast<unsigned char>(drive[0])) && drive[1] == ':';
      if (!ok) d.Fail(drive, "expected a drive name such as \"C:\"");
      std::string upper = drive;
      upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
      machine.drives[upper] = d.RequiredString(drive);
    }
  }
  machine.shippedDriver = m.Bool("shippedDriver", true);

  if (const Json::Value* files = m.Get("files")) {
    Members f(*files, "", "machine.files");
    for (const std::string& path : files->getMemberNames()) {
      CheckDrivePath(f, path, path);
      f.Get(path);
      machine.files.push_back(ParseMachineFile("", path, (*files)[path]));
    }
  }

  if (const Json::Value* processes = m.Get("processes")) {
    if (!processes->isArray()) m.Fail("processes", "expected an array, got " + Describe(*processes));
    std::set<int64_t> pids;
    for (Json::ArrayIndex i = 0; i < processes->size(); ++i) {
      Members p((*processes)[i], "", "machine.processes[" + std::to_string(i) + "]");
      simwin::Process process = ParseProcess(p, true);
      p.Done();
      if (process.pid != 0 && !pids.insert(process.pid).second) p.Fail("pid", "pid " + std::to_string(process.pid) + " is listed twice");
      machine.processes.push_back(process);
    }
  }

  if (const Json::Value* services = m.Get("services")) {
    if (!services->isArray()) m.Fail("services", "expected an array, got " + Describe(*services));
    for (Json::ArrayIndex i = 0; i < services->size(); ++i) {
      Members s((*services)[i], "", "machine.services[" + std::to_string(i) + "]");
      simwin::ServiceInfo info;
      info.name = s.RequiredString("name");
      info.displayName = info.name;
      info.imagePath = s.String("image", "");
      const std::string state = s.String("state", "stopped");
      auto it = std::find(std::begin(kServiceStates), std::end(kServiceStates), state);
      if (it == std::end(kServiceStates)) s.Fail("state", "expected " + OneOf(kServiceStates) + ", got " + QuoteJson(state));
      info.state = static_cast<uint32_t>(it - std::begin(kServiceStates) + 1);
      s.Done();
      machine.services.push_back(info);
    }
  }

  if (const Json::Value* registry = m.Get("registry")) {
    if (!registry->isArray()) m.Fail("registry", "expected an array, got " + Describe(*registry));
    for (Json::ArrayIndex i = 0; i < registry->size(); ++i) {
      Members r((*registry)[i], "", "machine.registry[" + std::to_string(i) + "]");
      machine.registry.push_back(ParseRegistryValue(r, false));
      r.Done();
    }
  }

  if (const Json::Value* events = m.Get("eventLog")) {
    if (!events->isArray()) m.Fail("eventLog", "expected an array, got " + Describe(*events));
    for (Json::ArrayIndex i = 0; i < events->size(); ++i) {
      Members e((*events)[i], "", "machine.eventLog[" + std::to_string(i) + "]");
      EventSpec event;
      event.id = static_cast<uint32_t>(e.RequiredInt("id", 0, std::numeric_limits<uint32_t>::max()));
      event.agoMs = e.Duration("ago", 0);
      if (event.agoMs > static_cast<uint64_t>(machine.nowMs)) e.Fail("ago", "lies before 1970");
      event.source = e.String("source", "", true);
      if (const Json::Value* strings = e.Get("strings")) {
        if (!strings->isArray()) e.Fail("strings", "expected an array of texts, got " + Describe(*strings));
        for (Json::ArrayIndex k = 0; k < strings->size(); ++k) {
          event.strings.push_back(e.AsString("strings[" + std::to_string(k) + "]", (*strings)[k], false));
        }
      }
      if (const Json::Value* data = e.Get("data")) {
        std::optional<std::string> bytes = DecodeBase64(e.AsString("data", *data, false));
        if (!bytes) e.Fail("data", "not valid Base64");
        event.data.assign(bytes->begin(), bytes->end());
      }
      e.Done();
      machine.eventLog.push_back(event);
    }
  }

  if (const Json::Value* crash = m.Get("crashControl")) {
    if (!crash->isNull()) {
      Members c(*crash, "", "machine.crashControl");
      for (const std::string& name : crash->getMemberNames()) {
        const Json::Value& v = *c.Get(name);
        if (v.isString()) {
          machine.crashControl.emplace_back(name, v);
        } else {
          machine.crashControl.emplace_back(name, Json::Value(static_cast<Json::UInt>(ToDword(c, name, v))));
        }
      }
    }
  }

  if (const Json::Value* programs = m.Get("programs")) {
    Members p(*programs, "", "machine.programs");
    for (const std::string& path : programs->getMemberNames()) {
      CheckDrivePath(p, path, path);
      Members b(*p.Get(path), "", "machine.programs." + path);
      machine.programs.push_back(ParseProgram(b, path));
      b.Done();
    }
  }

  machine.mtIntervalMs = m.Duration("mtInterval", machine.mtIntervalMs);
  if (const Json::Value* record = m.Get("callRecord")) {
    if (record->isBool()) {
      machine.callRecord = record->asBool() ? simwin::kDefaultCallRecordLimit : 0;
    } else {
      machine.callRecord = static_cast<size_t>(m.AsInt("callRecord", *record, 0, std::numeric_limits<int32_t>::max()));
    }
  }
  m.Done();
  return machine;
}

// ---------------------------------------------------------------------------------------------
// expectations
// ---------------------------------------------------------------------------------------------

void CheckPatternAt(Members& m, const std::string& member, const Json::Value& pattern) {
  const std::string problem = CheckPattern(pattern);
  if (!problem.empty()) m.Fail(member, problem);
}

// The members of a SUBSET object must be among `names`.
template <size_t N>
void CheckSubsetMembers(Members& m, const std::string& member, const Json::Value& pattern,
                        const char* const (&names)[N]) {
  if (!pattern.isObject()) m.Fail(member, "expected an object, got " + Describe(pattern));
  for (const std::string& name : pattern.getMemberNames()) {
    if (!IsOneOf(name, names)) m.Fail(member + "." + name, "unknown member (expected " + OneOf(names) + ")");
  }
  CheckPatternAt(m, member, pattern);
}

// The arguments a call is picked by (a fault's, a "called" expectation's): each a text, or a
// whole number for a numeric argument, compared as the call record writes it.
std::map<std::string, std::string> CallArguments(const Json::Value& match, const std::string& where,
                                                 const std::string& path) {
  std::map<std::string, std::string> out;
  Members f(match, where, path);
  for (const std::string& name : match.getMemberNames()) {
    const Json::Value& arg = *f.Get(name);
    if (arg.isString()) {
      out[name] = arg.asString();
    } else if (arg.isIntegral() && !arg.isBool()) {
      out[name] = arg.isUInt64() ? std::to_string(arg.asUInt64()) : std::to_string(arg.asInt64());
    } else {
      f.Fail(name, "expected a text or a whole number, got " + Describe(arg));
    }
  }
  return out;
}

Expectation ParseExpect(const Json::Value& value, const std::string& where) {
  Members m(value, where, "expect");
  Expectation e;
  const ExpectKindName* kind = nullptr;
  for (const std::string& name : value.getMemberNames()) {
    const ExpectKindName* found = nullptr;
    for (const ExpectKindName& k : kExpectKinds) {
      if (name == k.name) found = &k;
    }
    if (found == nullptr) {
      if (IsOneOf(name, kModifiers)) continue;
      std::string kinds;
      for (const ExpectKindName& k : kExpectKinds) kinds += std::string(kinds.empty() ? "" : ", ") + k.name;
      m.Fail("", "unknown expectation kind \"" + name + "\" (expected one of " + kinds + ")");
    }
    if (kind != nullptr) m.Fail("", "holds two kinds, \"" + std::string(kind->name) + "\" and \"" + name + "\"; an expect holds one");
    kind = found;
  }
  if (kind == nullptr) m.Fail("", "holds no expectation kind");
  e.kind = kind->kind;
  e.kindName = kind->name;
  const std::string allowed = std::string(" ") + kind->modifiers + " ";
  for (const char* modifier : kModifiers) {
    if (std::string(modifier) != "within" && m.Has(modifier) && allowed.find(std::string(" ") + modifier + " ") == std::string::npos) {
      m.Fail(modifier, "does not go with " + e.kindName);
    }
  }
  e.withinMs = m.Duration("within", 0);
  const Json::Value& v = *m.Get(kind->name);
  const std::string k = kind->name;

  switch (e.kind) {
    case ExpectKind::kCalled:
      e.type = m.AsString(k, v, true);
      if (const Json::Value* match = m.Get("match")) {
        e.hasMatch = true;
        e.callArgs = CallArguments(*match, where, "expect.match");
      }
      e.times = m.Int("times", -1, 0, std::numeric_limits<int32_t>::max());
      break;
    case ExpectKind::kSent:
    case ExpectKind::kNotSent:
    case ExpectKind::kIpcSent:
      e.type = m.AsString(k, v, true);
      if (const Json::Value* match = m.Get("match")) {
        e.hasMatch = true;
        e.match = *match;
        CheckPatternAt(m, "match", *match);
      }
      if (const Json::Value* raw = m.Get("raw")) {
        e.hasRaw = true;
        e.raw = m.AsString("raw", *raw, false);
      }
      if (const Json::Value* trace = m.Get("trace")) {
        e.hasTrace = true;
        e.trace = m.AsString("trace", *trace, false);
      }
      if (const Json::Value* client = m.Get("client")) {
        e.hasClient = true;
        e.client = m.AsString("client", *client, false);
      }
      break;
    case ExpectKind::kLog:
    case ExpectKind::kNoLog:
      e.text = m.AsString(k, v, false);
      e.level = static_cast<int>(m.Int("level", -1, 0, 5));
      break;
    case ExpectKind::kResult:
      e.match = v;
      CheckPatternAt(m, k, v);
      break;
    case ExpectKind::kState:
      e.state = m.AsInt(k, v, 0, 6);
      break;
    case ExpectKind::kMt: {
      Members mt(v, where, "expect.mt");
      e.name = mt.RequiredString("name");
      if (const Json::Value* value = mt.Get("value")) {
        e.hasMatch = true;
        e.match = *value;
        CheckPatternAt(mt, "value", *value);
      }
      mt.Done();
      break;
    }
    case ExpectKind::kMtInfo:
      if (!v.isObject()) m.Fail(k, "expected an object, got " + Describe(v));
      e.match = v;
      CheckPatternAt(m, k, v);
      break;
    case ExpectKind::kService: {
      Members s(v, where, "expect.service");
      e.name = s.RequiredString("name");
      e.serviceState = s.RequiredString("state");
      if (e.serviceState != "absent" && !IsOneOf(e.serviceState, kServiceStates)) {
        s.Fail("state", "expected " + OneOf(kServiceStates) + " or absent, got " + QuoteJson(e.serviceState));
      }
      s.Done();
      break;
    }
    case ExpectKind::kDriver:
      e.match = v;
      CheckSubsetMembers(m, k, v, kDriverMembers);
      break;
    case ExpectKind::kConfig:
      e.match = v;
      CheckSubsetMembers(m, k, v, kConfigMembers);
      break;
    case ExpectKind::kFile: {
      Members f(v, where, "expect.file");
      e.file.path = f.RequiredString("path");
      CheckDrivePath(f, "path", e.file.path);
      e.file.hasContent = ReadContent(f, &e.file.content);
      e.exists = f.Bool("exists", true);
      if (!e.exists && e.file.hasContent) f.Fail("exists", "a file expected not to exist has no content");
      f.Done();
      break;
    }
    case ExpectKind::kRegistry: {
      Members r(v, where, "expect.registry");
      e.reg.key = r.RequiredString("key");
      if (const Json::Value* name = r.Get("name")) {
        e.reg.hasName = true;
        e.reg.name = r.AsString("name", *name, false);
      }
      e.exists = r.Bool("exists", true);
      const Json::Value* dword = r.Get("dword");
      const Json::Value* sz = r.Get("sz");
      if (dword && sz) r.Fail("", "give one of dword and sz");
      if ((dword || sz) && !e.reg.hasName) r.Fail("name", "missing (the value whose content is expected)");
      if ((dword || sz) && !e.exists) r.Fail("exists", "a value expected not to exist has no content");
      if (dword) {
        e.regHasValue = true;
        e.reg.isDword = true;
        e.reg.dword = ToDword(r, "dword", *dword);
      } else if (sz) {
        e.regHasValue = true;
        e.reg.sz = r.AsString("sz", *sz, false);
      }
      r.Done();
      break;
    }
  }
  m.Done();
  return e;
}

// ---------------------------------------------------------------------------------------------
// steps
// ---------------------------------------------------------------------------------------------

Step ParseStep(const Json::Value& value, int number, const std::string& text) {
  Step step;
  step.number = number;
  std::string where = "step " + std::to_string(number);
  if (!value.isObject()) throw ScenarioError(where + ": expected an object, got " + Describe(value));
  if (value.isMember("label")) {
    if (!value["label"].isString()) throw ScenarioError(where + ": label: expected a text, got " + Describe(value["label"]));
    step.label = value["label"].asString();
    where += " (" + QuoteJson(step.label) + ")";
  }
  std::vector<std::string> actions;
  for (const std::string& name : value.getMemberNames()) {
    if (name != "label") actions.push_back(name);
  }
  if (actions.empty()) throw ScenarioError(where + ": no action; a step holds one of " + OneOf(kStepKinds));
  for (const std::string& name : actions) {
    if (!IsOneOf(name, kStepKinds)) {
      FailAt(value[name], where + ": unknown step kind \"" + name + "\" (expected one of " + OneOf(kStepKinds) + ")");
    }
  }
  if (actions.size() > 1) {
    throw ScenarioError(where + ": holds two actions, \"" + actions[0] + "\" and \"" + actions[1] + "\"; a step holds one");
  }
  const std::string action = actions[0];
  const Json::Value& v = value[action];
  step.actionName = action;
  step.actionJson = v;
  step.actionText = RawCompact(text, v);

  // One-member holder, so that errors read "step 3: wait: ...".
  Json::Value holder(Json::objectValue);
  holder[action] = v;
  Members top(holder, where, "");
  top.Get(action);

  if (action == "start" || action == "stop") {
    step.kind = action == "start" ? StepKind::kStart : StepKind::kStop;
    Members m(v, where, action);
    m.Done();
  } else if (action == "call") {
    step.kind = StepKind::kCall;
    step.name = top.AsString(action, v, true);
    if (!IsOneOf(step.name, kCalls)) top.Fail(action, "expected " + OneOf(kCalls) + ", got " + QuoteJson(step.name));
  } else if (action == "server" || action == "ipc") {
    step.kind = action == "server" ? StepKind::kServer : StepKind::kIpc;
    Members m(v, where, action);
    step.name = m.RequiredString("type");
    const Json::Value& content = m.Required("content", "an object or a text");
    step.content = content.isString() ? content.asString() : ContentAsWritten(text, content, where, action + ".content");
    if (action == "ipc") step.from = m.String("from", step.from, true);
    m.Done();
  } else if (action == "driverEvent") {
    step.kind = StepKind::kDriverEvent;
    if (!v.isObject()) top.Fail(action, "expected an object, got " + Describe(v));
    try {
      step.record = BuildDriverRecord(v);
    } catch (const RecordError& e) {
      throw ScenarioError(where + ": driverEvent." + e.what());
    }
  } else if (action == "wait") {
    step.kind = StepKind::kWait;
    step.durationMs = top.AsDuration(action, v);
  } else if (action == "reboot") {
    step.kind = StepKind::kReboot;
    std::string kind;
    if (v.isString()) {
      kind = v.asString();
    } else {
      Members m(v, where, action);
      kind = m.RequiredString("kind");
      step.bootTimeMs = m.Duration("bootTime", step.bootTimeMs);
      if (m.Has("bugCheck") && kind != "crash") m.Fail("bugCheck", "only a crash has a bug check");
      step.bugCheckCode = static_cast<uint32_t>(m.Int("bugCheck", step.bugCheckCode, 1, std::numeric_limits<uint32_t>::max()));
      m.Done();
    }
    if (kind == "clean") step.reboot = RebootKind::kClean;
    else if (kind == "unexpected") step.reboot = RebootKind::kUnexpected;
    else if (kind == "crash") step.reboot = RebootKind::kCrash;
    else top.Fail(v.isString() ? action : action + ".kind", "expected \"clean\", \"unexpected\" or \"crash\", got " + QuoteJson(kind));
  } else if (action == "process") {
    Members m(v, where, action);
    const Json::Value* start = m.Get("start");
    const Json::Value* kill = m.Get("kill");
    if ((start != nullptr) == (kill != nullptr)) m.Fail("", "give one of start and kill");
    if (start) {
      step.kind = StepKind::kProcessStart;
      Members s(*start, where, "process.start");
      step.process = ParseProcess(s, true);
      s.Done();
    } else {
      step.kind = StepKind::kProcessKill;
      if (kill->isString()) {
        step.killByPid = false;
        step.killName = m.AsString("kill", *kill, true);
      } else {
        step.killPid = m.AsInt("kill", *kill, 1, std::numeric_limits<int64_t>::max());
        if (step.killPid == kHostPid) m.Fail("kill", "1000 is the host program; a reboot ends it");
      }
    }
    m.Done();
  } else if (action == "file") {
    step.kind = StepKind::kFile;
    Members m(v, where, action);
    step.file.path = m.RequiredString("path");
    CheckDrivePath(m, "path", step.file.path);
    step.file.remove = m.Bool("delete", false);
    if (m.Has("delete") && !step.file.remove) m.Fail("delete", "takes true");
    step.file.hasContent = ReadContent(m, &step.file.content);
    if (m.Has("age")) {
      step.file.hasAge = true;
      step.file.ageMs = m.Duration("age", 0);
    }
    if (step.file.remove && (step.file.hasContent || step.file.hasAge)) m.Fail("delete", "a file to delete takes no content or age");
    if (!step.file.remove && !step.file.hasContent && !step.file.hasAge) {
      m.Fail("", "give text, base64 or scrambled (and optionally age), age alone, or delete");
    }
    m.Done();
  } else if (action == "registry") {
    step.kind = StepKind::kRegistry;
    Members m(v, where, action);
    step.reg = ParseRegistryValue(m, true);
    m.Done();
  } else if (action == "program") {
    step.kind = StepKind::kProgram;
    Members m(v, where, action);
    const std::string path = m.RequiredString("path");
    CheckDrivePath(m, "path", path);
    step.program = ParseProgram(m, path);
    m.Done();
  } else if (action == "disk") {
    step.kind = StepKind::kDisk;
    Members m(v, where, action);
    step.hasFreeMb = m.Has("freeMb");
    step.freeMb = static_cast<uint64_t>(m.Int("freeMb", 10240, 0, int64_t{1} << 40));
    step.hasDiskFull = m.Has("full");
    step.diskFull = m.Bool("full", false);
    if (!step.hasFreeMb && !step.hasDiskFull) m.Fail("", "give freeMb, full or both");
    m.Done();
  } else if (action == "fault") {
    step.kind = StepKind::kFault;
    Members m(v, where, action);
    step.fault.api = m.RequiredString("api");
    step.fault.error = ToDword(m, "error", m.Required("error", "the error code the call fails with"));
    step.fault.times = static_cast<int>(m.Int("times", 1, 0, std::numeric_limits<int>::max()));
    step.fault.skip = static_cast<int>(m.Int("skip", 0, 0, std::numeric_limits<int>::max()));
    if (const Json::Value* match = m.Get("match")) step.fault.match = CallArguments(*match, where, "fault.match");
    m.Done();
  } else if (action == "expect") {
    step.kind = StepKind::kExpect;
    step.expect = ParseExpect(v, where);
  }
  return step;
}

}  // namespace

namespace {

// Sets the text errors are placed in, for one parse.
class TextScope {
 public:
  explicit TextScope(const std::string* text) : m_before(tl_text) { tl_text = text; }
  ~TextScope() { tl_text = m_before; }

 private:
  const std::string* m_before;
};

// An error that knows no place of its own is placed at `v`.
template <typename F>
auto PlacedAt(const Json::Value& v, F parse) -> decltype(parse()) {
  try {
    return parse();
  } catch (const ScenarioError& e) {
    if (e.Line() > 0) throw;
    FailAt(v, e.what());
  }
}

}  // namespace

Scenario ParseScenario(const std::string& text) {
  TextScope scope(&text);
  Scenario scenario;
  scenario.text = text;
  Json::Value root;
  JsonParseFailure failure;
  if (!ParseJsonDocument(text, &root, &failure)) {
    std::string where;
    // "steps[2].server.content" reads "step 3: server.content".
    const std::string& path = failure.path;
    if (path.compare(0, 6, "steps[") == 0 && path.find(']') != std::string::npos) {
      const size_t close = path.find(']');
      const int index = std::atoi(path.substr(6, close - 6).c_str());
      where = "step " + std::to_string(index + 1);
      std::string rest = path.substr(close + 1);
      if (!rest.empty() && rest[0] == '.') rest = rest.substr(1);
      if (!rest.empty()) where += ": " + rest;
    } else if (!path.empty()) {
      where = path;
    }
    throw ScenarioError((where.empty() ? "" : where + ": ") + "invalid JSON: " + failure.message, failure.line,
                        failure.column);
  }
  if (!root.isObject()) FailAt(root, "the scenario must be a JSON object, got " + Describe(root));
  Members m(root, "", "");
  // Where an editor finds the schema of the format ("$schema": ".../sim/scenario.schema.json").
  if (m.Has("$schema")) m.String("$schema", "");
  scenario.name = m.String("name", "");
  scenario.description = m.String("description", "");
  if (const Json::Value* seed = m.Get("seed")) {
    if (!seed->isUInt64() || !seed->isIntegral() || seed->isBool()) m.Fail("seed", "expected a whole number from 0, got " + Describe(*seed));
    scenario.seed = seed->asUInt64();
    scenario.hasSeed = true;
  }
  const Json::Value* machine = m.Get("machine");
  scenario.machine = machine ? PlacedAt(*machine, [&] { return ParseMachine(machine); }) : ParseMachine(nullptr);
  const Json::Value& steps = m.Required("steps", "the list of steps");
  if (!steps.isArray()) m.Fail("steps", "expected an array, got " + Describe(steps));
  m.Done();
  for (Json::ArrayIndex i = 0; i < steps.size(); ++i) {
    scenario.steps.push_back(PlacedAt(steps[i], [&] { return ParseStep(steps[i], static_cast<int>(i) + 1, text); }));
    const Step& step = scenario.steps.back();
    if (step.kind == StepKind::kExpect && step.expect.kind == ExpectKind::kCalled && scenario.machine.callRecord == 0) {
      std::string where = "step " + std::to_string(step.number);
      if (!step.label.empty()) where += " (" + QuoteJson(step.label) + ")";
      FailAt(steps[i]["expect"]["called"], where + ": expect.called: nothing is recorded (machine.callRecord is off)");
    }
  }
  return scenario;
}

std::string CheckScenarioText(const std::string& text) {
  try {
    ParseScenario(text);
  } catch (const ScenarioError& e) {
    if (e.Line() == 0) return e.what();
    return std::to_string(e.Line()) + ":" + std::to_string(e.Column()) + ": " + e.what();
  }
  return "";
}

}  // namespace sgsim
