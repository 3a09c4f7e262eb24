// The expectations of a boot: what each kind looks at, and "within" on virtual time. What lies
// on the machine (files, registry, services, the driver) is read through the machine layer
// (sim/MachineLayer.h) and judged here, the same on both machines.
#include <algorithm>
#include <cctype>
#include <sstream>

#include "SelfGuardUtil/SelfGuardFlags.h"
#include "platform/win32.h"
#include "reboot/BookkeepingScramble.h"
#include "sim/Base64.h"
#include "sim/BootRunner.h"
#include "sim/DriverEvent.h"
#include "sim/Duration.h"
#include "sim/JsonText.h"
#include "sim/MachineLayer.h"
#include "sim/SubsetMatch.h"

namespace sgsim {

namespace {

const char* const kServiceStateNames[] = {"", "stopped", "start_pending", "stop_pending", "running",
                                          "continue_pending", "pause_pending", "paused"};

bool IsPrintableText(const std::string& bytes) {
  for (unsigned char c : bytes) {
    if ((c < 0x20 && c != '\n' && c != '\r' && c != '\t') || c == 0x7F) return false;
  }
  return IsValidUtf8(bytes);
}

// File bytes for "seen": the text when it reads as text, else Base64.
Json::Value BytesValue(const std::string& bytes) {
  if (IsPrintableText(bytes)) return Json::Value(bytes);
  Json::Value v(Json::objectValue);
  v["base64"] = EncodeBase64(bytes);
  return v;
}

// Whether a recorded call has every argument of a "called" expectation, paths and names
// compared without regard to case as Windows compares them (and as a fault's match does).
bool HasArguments(const std::vector<std::pair<std::string, std::string>>& args,
                  const std::map<std::string, std::string>& wanted) {
  auto fold = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (const auto& want : wanted) {
    // Named, not bound: a structured binding cannot be captured by a lambda in C++17.
    const std::string& name = want.first;
    const std::string& value = want.second;
    const bool caseFree = name == "path" || name == "name" || name == "key";
    auto it = std::find_if(args.begin(), args.end(), [&](const auto& arg) { return arg.first == name; });
    if (it == args.end() || (caseFree ? fold(it->second) != fold(value) : it->second != value)) return false;
  }
  return true;
}

Json::Value TextList(const std::vector<std::string>& items) {
  Json::Value out(Json::arrayValue);
  for (const std::string& item : items) out.append(item);
  return out;
}

Verdict FileVerdict(const Expectation& e) {
  Verdict v;
  std::string bytes;
  if (!ReadMachineFile(e.file.path, &bytes)) {
    v.holds = !e.exists;
    v.seen = Json::Value(Json::objectValue);
    v.seen["exists"] = false;
    v.seenText = e.file.path + " does not exist";
    return v;
  }
  v.seen = Json::Value(Json::objectValue);
  v.seen["exists"] = true;
  if (e.file.content.scrambled) {
    const std::string plain = ScrambleBookkeeping(bytes);
    v.seen["scrambled"] = BytesValue(plain);
    v.seenText = e.file.path + " holds scrambled " + CompactJson(BytesValue(plain));
    v.holds = e.exists && plain == e.file.content.bytes;
  } else {
    v.seen["text"] = BytesValue(bytes);
    v.seenText = e.file.path + " holds " + CompactJson(BytesValue(bytes));
    v.holds = e.exists && (!e.file.hasContent || bytes == e.file.content.bytes);
  }
  if (!e.exists) v.seenText = e.file.path + " exists";
  return v;
}

Verdict RegistryVerdict(const Expectation& e) {
  Verdict v;
  v.seen = Json::Value(Json::objectValue);
  if (!e.reg.hasName) {
    const bool exists = MachineKeyExists(e.reg.key);
    v.holds = exists == e.exists;
    v.seen["exists"] = exists;
    v.seenText = e.reg.key + (exists ? " exists" : " does not exist");
    return v;
  }
  uint32_t type = 0;
  std::vector<uint8_t> data;
  const bool hasValue = ReadMachineValue(e.reg.key, e.reg.name, &type, &data);
  v.seen["exists"] = hasValue;
  if (!hasValue) {
    v.holds = !e.exists;
    v.seenText = "no value " + QuoteJson(e.reg.name) + " under " + e.reg.key;
    return v;
  }
  std::string shown;
  bool same = !e.regHasValue;
  if (type == REG_DWORD && data.size() == 4) {
    const uint32_t d = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                       static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    v.seen["dword"] = d;
    shown = "dword " + std::to_string(d);
    if (e.regHasValue && e.reg.isDword) same = d == e.reg.dword;
  } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
    std::string text(data.begin(), data.end());
    if (!text.empty() && text.back() == '\0') text.pop_back();
    v.seen["sz"] = text;
    shown = (type == REG_SZ ? "sz " : "expand_sz ") + QuoteJson(text);
    if (e.regHasValue && !e.reg.isDword) same = text == e.reg.sz;
  } else {
    v.seen["type"] = type;
    v.seen["base64"] = EncodeBase64(std::string(data.begin(), data.end()));
    shown = "type " + std::to_string(type);
  }
  v.holds = e.exists && same;
  v.seenText = QuoteJson(e.reg.name) + " = " + shown;
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Expectations
// ---------------------------------------------------------------------------------------------

void CBootRunner::Expect(const Step& step) {
  const Expectation& e = step.expect;
  const bool negative = e.kind == ExpectKind::kNotSent || e.kind == ExpectKind::kNoLog;
  const bool onRecords = e.kind == ExpectKind::kSent || e.kind == ExpectKind::kIpcSent || e.kind == ExpectKind::kLog;
  Settle();
  Verdict verdict;
  if (negative) {
    Pass(e.withinMs);
    verdict = Evaluate(e);
  } else {
    const uint64_t deadline = Mono() + e.withinMs;
    for (;;) {
      verdict = Evaluate(e);
      if (verdict.holds || Mono() >= deadline) break;
      WaitUntil(deadline, onRecords);
    }
  }
  if (verdict.holds && verdict.take >= 0) Take(e, verdict.take);

  std::string where = "step " + std::to_string(step.number);
  if (!step.label.empty()) where += " " + QuoteJson(step.label);
  Fields fields = {{"step", step.number}};
  if (!step.label.empty()) fields.emplace_back("label", step.label);
  fields.emplace_back("ok", verdict.holds);
  if (verdict.holds) {
    m_out.Write(Wall(), "expect", fields, "  ok" + (verdict.okText.empty() ? "" : ": " + verdict.okText));
    Report("expect 1");
    return;
  }
  fields.emplace_back("expected", step.actionJson);
  fields.emplace_back("seen", verdict.seen);
  const std::string expected = step.actionText;
  m_out.Write(Wall(), "expect", fields, "  FAIL " + where + ": expected " + expected + "; seen " + verdict.seenText);
  Report("expect 0");
  Report("fail " + where + ": expected " + expected + "; seen " + verdict.seenText);
}

Verdict CBootRunner::Evaluate(const Expectation& e) {
  switch (e.kind) {
    case ExpectKind::kSent:
    case ExpectKind::kNotSent:
    case ExpectKind::kIpcSent: return EvaluateMessages(e);
    case ExpectKind::kLog:
    case ExpectKind::kNoLog: return EvaluateLog(e);
    default: return EvaluateMachine(e);
  }
}

Verdict CBootRunner::EvaluateMessages(const Expectation& e) {
  struct Candidate {
    long index;
    std::string content;
    std::string trace;
    std::string client;
    int64_t wallMs;
  };
  std::vector<Candidate> candidates;
  {
    std::lock_guard<std::mutex> lk(m_lock);
    if (e.kind == ExpectKind::kIpcSent) {
      for (size_t i = 0; i < m_ipc.size(); ++i) {
        if (m_ipc[i].type == e.type && !m_ipcTaken[i]) candidates.push_back({static_cast<long>(i), m_ipc[i].content, "", m_ipc[i].client, m_ipc[i].wallMs});
      }
    } else {
      for (size_t i = 0; i < m_sent.size(); ++i) {
        if (m_sent[i].type == e.type && !m_sentTaken[i]) candidates.push_back({static_cast<long>(i), m_sent[i].content, m_sent[i].traceId, "", m_sent[i].wallMs});
      }
    }
  }
  Verdict v;
  v.seen = Json::Value(Json::arrayValue);
  std::string firstWhy;
  for (const Candidate& c : candidates) {
    const Json::Value content = ContentValue(c.content);
    std::string why;
    if (e.hasRaw && c.content != e.raw) why = "raw content differs";
    if (why.empty() && e.hasTrace && c.trace != e.trace) why = "trace " + QuoteJson(c.trace);
    if (why.empty() && e.hasClient && c.client != e.client) why = "client " + QuoteJson(c.client);
    if (why.empty() && e.hasMatch) {
      MatchResult r = SubsetMatch(e.match, &content);
      if (!r.ok) why = (r.where.empty() ? "" : r.where + ": ") + r.why;
    }
    Json::Value seen(Json::objectValue);
    if (e.kind == ExpectKind::kIpcSent) seen["client"] = c.client;
    else seen["trace"] = c.trace;
    seen["content"] = content;
    if (why.empty()) {
      v.holds = e.kind != ExpectKind::kNotSent;
      v.take = e.kind == ExpectKind::kNotSent ? -1 : c.index;
      v.seen = seen;
      v.seenText = ContentText(c.content);
      if (e.kind == ExpectKind::kNotSent) v.seenText = "sent " + e.type + " " + ContentText(c.content);
      v.okText = "takes the " + e.type + " sent at " + FormatClock(c.wallMs - m_machine.nowMs);
      return v;
    }
    v.seen.append(seen);
    if (firstWhy.empty()) firstWhy = why;
  }
  if (e.kind == ExpectKind::kNotSent) {
    v.holds = true;
    v.seen = Json::Value();
    v.seenText = "";
    return v;
  }
  if (candidates.empty()) {
    v.seenText = "no " + e.type + " waiting to be taken";
  } else {
    v.seenText = std::to_string(candidates.size()) + " " + e.type + " waiting, none matches (the oldest: " + firstWhy + ")";
  }
  return v;
}

Verdict CBootRunner::EvaluateLog(const Expectation& e) {
  Verdict v;
  std::lock_guard<std::mutex> lk(m_lock);
  for (const hostref::LogLine& line : m_logs) {
    if ((e.level < 0 || line.level == e.level) && line.text.find(e.text) != std::string::npos) {
      Json::Value seen(Json::objectValue);
      seen["level"] = line.level;
      seen["file"] = line.file;
      seen["line"] = line.line;
      seen["text"] = line.text;
      v.seen = seen;
      v.seenText = "log " + std::to_string(line.level) + " " + line.file + ":" + std::to_string(line.line) + ": " + OneLine(line.text);
      v.okText = "log line at " + FormatClock(line.wallMs - m_machine.nowMs);
      v.holds = e.kind == ExpectKind::kLog;
      return v;
    }
  }
  v.holds = e.kind == ExpectKind::kNoLog;
  if (!v.holds) v.seenText = "no log line with that text" + (e.level >= 0 ? " at level " + std::to_string(e.level) : std::string()) +
                             " among " + std::to_string(m_logs.size()) + " of this boot";
  return v;
}

Verdict CBootRunner::EvaluateMachine(const Expectation& e) {
  Verdict v;
  auto match = [&v](const Json::Value& pattern, const Json::Value* actual, const MatchOptions& options = {}) {
    MatchResult r = SubsetMatch(pattern, actual, options);
    v.holds = r.ok;
    v.seen = actual != nullptr ? *actual : Json::Value();
    v.seenText = actual != nullptr ? CompactJson(*actual) : "nothing";
    if (!r.ok) v.seenText += " (" + (r.where.empty() ? "" : r.where + ": ") + r.why + ")";
  };
  switch (e.kind) {
    case ExpectKind::kResult:
      match(e.match, m_hasResult ? &m_lastResult : nullptr);
      if (!m_hasResult) v.seenText = "no result recorded in this boot";
      return v;
    case ExpectKind::kMt: {
      const std::map<std::string, uint64_t> info = hostref::ExceptionInfo();
      auto it = info.find(e.name);
      Json::Value actual;
      if (it != info.end()) actual = Json::Value(static_cast<Json::UInt64>(it->second));
      const Json::Value pattern = e.hasMatch ? e.match : Json::Value(Json::objectValue);
      if (!e.hasMatch) {
        v.holds = it != info.end();
        v.seen = actual;
        v.seenText = it != info.end() ? e.name + " = " + std::to_string(it->second) : "nothing recorded as " + e.name;
        return v;
      }
      match(pattern, it != info.end() ? &actual : nullptr);
      v.seenText = e.name + " = " + v.seenText;
      return v;
    }
    case ExpectKind::kMtInfo:
      if (!m_hasCollection) {
        v.seenText = "no collection yet in this boot";
        return v;
      }
      {
        MatchOptions options;
        options.numbersMatchDecimalText = true;
        match(e.match, &m_lastCollection, options);
      }
      return v;
    case ExpectKind::kConfig: {
      const hostref::ConfigRecord c = hostref::ConfigValues();
      Json::Value actual(Json::objectValue);
      if (c.hasSelfGuardVersion) actual["selfGuardVersion"] = c.selfGuardVersion;
      if (c.hasDriverState) actual["driverState"] = c.driverState;
      if (c.hasSelfGuardConfig) {
        actual["selfGuardConfig"] = c.selfGuardConfig;
        actual["selfGuardConfigMd5"] = c.selfGuardConfigMd5;
      }
      match(e.match, &actual);
      return v;
    }
    case ExpectKind::kState: {
      const int state = GetSelfGuardState();
      v.holds = state == e.state;
      v.seen = state;
      v.seenText = "state " + std::to_string(state);
      return v;
    }
    case ExpectKind::kService: {
      const uint32_t current = MachineServiceState(e.name);
      const std::string state = current >= 1 && current <= 7 ? kServiceStateNames[current] : "absent";
      v.holds = state == e.serviceState;
      v.seen = state;
      v.seenText = e.name + " " + state;
      return v;
    }
    case ExpectKind::kDriver: {
      const MachineDriver d = ReadMachineDriver();
      Json::Value actual(Json::objectValue);
      actual["loaded"] = d.loaded;
      actual["protect"] = d.protect;
      actual["serviceProtect"] = d.serviceProtect;
      actual["workMode"] = d.workMode;
      actual["servicePid"] = static_cast<Json::Int64>(d.servicePid);
      actual["registryPaths"] = TextList(d.registryPaths);
      actual["safePaths"] = TextList(d.safePaths);
      actual["otherPaths"] = TextList(d.otherPaths);
      actual["queued"] = static_cast<Json::UInt64>(d.queued);
      match(e.match, &actual);
      return v;
    }
    case ExpectKind::kFile: return FileVerdict(e);
    case ExpectKind::kRegistry: return RegistryVerdict(e);
    case ExpectKind::kCalled: {
      const auto calls = MachineCalls(e.type);
      const int64_t matching = std::count_if(calls.begin(), calls.end(),
                                             [&](const auto& args) { return HasArguments(args, e.callArgs); });
      v.holds = e.times < 0 ? matching > 0 : matching == e.times;
      v.seen = static_cast<Json::Int64>(matching);
      v.seenText = std::to_string(matching) + (matching == 1 ? " call" : " calls") + " of " + e.type;
      if (!e.callArgs.empty()) v.seenText += " with those arguments, of " + std::to_string(calls.size());
      v.seenText += " recorded in this boot";
      v.okText = v.seenText;
      return v;
    }
    default:
      return v;
  }
}

void CBootRunner::Take(const Expectation& e, long index) {
  std::lock_guard<std::mutex> lk(m_lock);
  if (e.kind == ExpectKind::kIpcSent) m_ipcTaken[static_cast<size_t>(index)] = true;
  else m_sentTaken[static_cast<size_t>(index)] = true;
}

}  // namespace sgsim
