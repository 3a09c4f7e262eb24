/*
 * Turns a seed and a number of days into a random but repeatable script of steps for one simulated
 * machine, written as JSON. GenerateLife() derives one sub-seed for each concern and lets a
 * CGenerator build the machine, a first start, a run of weighted random episodes and a fixed
 * closing tail. Next() picks an episode kind and its method appends the steps; Close() then adds a
 * quiet wait and the probes. The methods share the command counter, the counted virtual time and
 * two flags for module and disk, which follow the steps written and not what a simulator answers.
 * ScenarioOf() flattens the first episodes and the tail into one scenario.
 */
#include "tests/soak/Generator.h"

#include <random>
#include <sstream>

namespace sgsoak {

namespace {

constexpr uint64_t kMinute = 60 * 1000;
constexpr uint64_t kHour = 60 * kMinute;
constexpr uint64_t kDay = 24 * kHour;

constexpr char kLockPath[] = "C:/ProgramData/Orvel/secguard.lock";
constexpr char kUninstallApp[] = "C:/Program Files/Orvel/bin/UninstallDriver.exe";
constexpr char kSelfGuardProgram[] = "C:/Program Files/Orvel/KyrSecGuard/KyrSecGuard.exe";
constexpr char kOldProgram[] = "C:/Program Files/Orvel/selfguard/KyrSecGuard.exe";

// Mixes a number so that inputs that differ in a few bits give unrelated results. The sums and
// products wrap modulo 2^64, which is defined for unsigned types and wanted here.
uint64_t SplitMix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::string Ms(uint64_t ms) { return std::to_string(ms) + "ms"; }

// The action is the key and its argument the value, so Step("wait", "5ms") gives {"wait":"5ms"}; a
// label becomes a second key beside it. Passing Json::objectValue as the argument gives an empty
// object, for actions that need no details.
Json::Value Step(const char* action, const Json::Value& what, const std::string& label = "") {
  Json::Value s(Json::objectValue);
  s[action] = what;
  if (!label.empty()) s["label"] = label;
  return s;
}

// Builds the step and nothing more. Counted time is kept by hand in m_life.virtualMs, by Close(),
// the tail, Idle(), the long wait in Disk() and the boot times; a caller whose wait should bring
// the end of the life nearer must add it there too.
Json::Value Wait(uint64_t ms) { return Step("wait", Ms(ms)); }

Json::Value Message(const std::string& type, const Json::Value& content) {
  Json::Value m(Json::objectValue);
  m["type"] = type;
  m["content"] = content;
  return m;
}

// Marks a value to be encoded by whoever reads the scenario; nothing is encoded here. Base64Text()
// is the one that encodes, for raw bytes.
Json::Value Base64Of(const Json::Value& v) {
  Json::Value b(Json::objectValue);
  b["$base64"] = v;
  return b;
}

// Builds one life. Each concern draws from its own engine, so one more draw in, say, the server
// messages leaves the numbers the other engines give unchanged. The counters and m_life are never
// reset, so an object serves for one Run().
class CGenerator {
 public:
  CGenerator(uint64_t seed, unsigned days) : m_days(days) {
    m_life.seed = seed;
    m_life.subSeeds = DeriveSubSeeds(seed);
    const SubSeeds& s = m_life.subSeeds;
    m_machineRng.seed(s.machine);
    m_server.seed(s.server);
    m_ipc.seed(s.ipc);
    m_driver.seed(s.driver);
    m_cycle.seed(s.lifecycle);
    m_faults.seed(s.faults);
    m_programs.seed(s.programs);
  }

  // The order matters: the machine comes first because it sets m_diskFull, and the first episode
  // loads the module before random episodes send messages to it.
  Life Run() {
    Machine();
    {
      Episode first{"start", {}};
      first.steps.push_back(Step("start", Json::objectValue, kSoft));
      m_loaded = true;
      if (Chance(m_cycle, 0.9)) first.steps.push_back(Step("server", PushConf("0")));
      if (Chance(m_cycle, 0.95)) LaunchReset(first);
      Close(first);
    }
    // Close() adds five minutes to each episode, so the loop ends even if no episode counts time
    // of its own: one day is 86,400,000 ms, at most 287 episodes after the first. With zero days
    // the life is the first start and the tail.
    while (m_life.virtualMs < m_days * kDay) {
      Episode e = Next();
      Close(e);
    }
    // The tail brings the module back to a running state with mode "0" and leaves it two hours,
    // whatever the last episode did. A start is needed first if a reboot left the module unloaded.
    Episode tail{"tail", {}};
    if (!m_loaded) {
      tail.steps.push_back(Step("start", Json::objectValue, kSoft));
      m_loaded = true;
    }
    tail.steps.push_back(Step("call", "StartWork", kSoft));
    tail.steps.push_back(Step("server", PushConf("0")));
    tail.steps.push_back(Wait(2 * kHour));
    m_life.virtualMs += 2 * kHour;
    Close(tail);
    // Close() has completed the tail in place and also stored a copy as the last episode. The tail
    // is kept apart and that copy dropped, so that ScenarioOf() can cut episodes and still end
    // with it, once.
    m_life.tail.clear();
    m_life.tail.push_back(tail);
    m_life.episodes.pop_back();
    return m_life;
  }

 private:
  using Rng = std::mt19937_64;

  // One draw from [0, 1), so p = 0 never holds and p = 1 always does. The standard fixes the
  // engine's numbers but not how a distribution uses them, so a seed may give another life with
  // another standard library.
  static bool Chance(Rng& r, double p) { return std::uniform_real_distribution<double>(0, 1)(r) < p; }
  // Both ends are included: Between(r, 0, 3) has four outcomes. lo must not be above hi.
  static uint64_t Between(Rng& r, uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(r); }
  // An entry listed twice is drawn twice as often, which is how the tables below carry weights.
  // The list must not be empty, since size() - 1 would wrap, and it must outlive the returned
  // reference; the callers pass static tables.
  template <class T>
  static const T& Pick(Rng& r, const std::vector<T>& v) { return v[Between(r, 0, v.size() - 1)]; }

  void Machine() {
    Json::Value m(Json::objectValue);
    // One draw decides between two exclusive shortages: below 0.03 little free space, from 0.03 to
    // 0.06 the full-disk flag, and above that neither key is written.
    const double disk = std::uniform_real_distribution<double>(0, 1)(m_machineRng);
    if (disk < 0.03) m["freeMb"] = 32;        // at the installation's limit: "disk is full"
    else if (disk < 0.06) m["diskFull"] = true;  // the launcher's full-disk check
    // True for both kinds of shortage, so that the first Disk() episode frees the disk instead of
    // filling it again.
    m_diskFull = disk < 0.06;
    if (Chance(m_machineRng, 0.1)) m["os"]["server"] = true;
    m["mtInterval"] = "10m";
    m["files"][kSelfGuardProgram] = "self-guard program";
    // Event() names the same pid 4321 and parent 1000, so driver events refer to a process this
    // machine has. Change the numbers in both places.
    Json::Value proc(Json::objectValue);
    proc["pid"] = 4321;
    proc["path"] = "C:/Tools/wipe.exe";
    proc["cmdline"] = "wipe.exe --all";
    proc["parent"] = 1000;
    m["processes"].append(proc);
    m_life.machine = m;
  }

  // Every episode ends quiet: the flows it started have ended (the uninstall program's
  // time-out is 3 minutes), then the probes look at the machine.
  void Close(Episode& e) {
    e.steps.push_back(Wait(5 * kMinute));
    // Counting this wait is what guarantees that the loop in Run() moves on.
    m_life.virtualMs += 5 * kMinute;
    AddProbes(e);
    // A copy is stored, so steps added to e after Close() would not reach the life.
    m_life.episodes.push_back(e);
  }

  static void AddProbes(Episode& e) {
    Json::Value state(Json::objectValue);
    state["state"] = 6;  // as good as never: the transcript shows the state seen
    e.steps.push_back(Step("expect", state, kProbeState));
    Json::Value driver(Json::objectValue);
    driver["driver"]["queued"] = 999999;  // never: the transcript shows the driver as seen
    e.steps.push_back(Step("expect", driver, kProbeDriver));
    // Unlike the two probes before it, this one names the state hoped for: with the flows ended,
    // no lock file is left.
    Json::Value lock(Json::objectValue);
    lock["file"]["path"] = kLockPath;
    lock["file"]["exists"] = false;
    e.steps.push_back(Step("expect", lock, kProbeLock));
  }

  Json::Value PushConf(const std::string& mode) {
    Json::Value c(Json::objectValue);
    c["client_conf"]["self_guard_mode"] = mode;
    return Message("T_MSG_PUSH_CLIENT_CONF", c);
  }

  Episode Next() {
    struct Kind {
      const char* name;
      int weight;
    };
    // The weights add up to 104, so "idle" comes up in 18 of 104 draws, about 17 %. Changing a
    // weight or the order gives other lives for the same seeds.
    static const std::vector<Kind> kinds = {
        {"task", 14},       {"malformed", 6}, {"conf", 5},     {"pluginConfig", 4}, {"launchReset", 4},
        {"outage", 5},      {"ipc", 4},       {"events", 8},   {"driverFault", 3},  {"win32Fault", 4},
        {"hostFault", 4},   {"restart", 5},   {"reboot", 7},   {"program", 3},      {"oldProgram", 2},
        {"idle", 18},       {"disk", 3},      {"stopInFlow", 5},
    };
    int total = 0;
    for (const Kind& k : kinds) total += k.weight;
    int pick = static_cast<int>(Between(m_cycle, 0, total - 1));
    std::string kind;
    // Walks the table, taking off each weight passed. A pick of 20 loses 14 for "task" and 6 for
    // "malformed", and the 0 left is below 5, so it is "conf"; the highest, 103, has 4 left at
    // "stopInFlow".
    for (const Kind& k : kinds) {
      if (pick < k.weight) {
        kind = k.name;
        break;
      }
      pick -= k.weight;
    }
    // The kind is also the episode's name. A new kind needs a row above and a branch here with the
    // same spelling; without the branch it quietly becomes an idle episode.
    Episode e{kind, {}};
    if (kind == "task") Tasks(e);
    else if (kind == "malformed") Malformed(e);
    else if (kind == "conf") Conf(e);
    else if (kind == "pluginConfig") PluginConfig(e);
    else if (kind == "launchReset") LaunchReset(e);
    else if (kind == "outage") Outage(e);
    else if (kind == "ipc") Ipc(e);
    else if (kind == "events") Events(e);
    else if (kind == "driverFault") DriverFault(e);
    else if (kind == "win32Fault") Win32Fault(e);
    else if (kind == "hostFault") HostFault(e);
    else if (kind == "restart") Restart(e);
    else if (kind == "reboot") Reboot(e);
    else if (kind == "program") Program(e);
    else if (kind == "oldProgram") OldProgram(e);
    else if (kind == "disk") Disk(e);
    else if (kind == "stopInFlow") StopInFlow(e);
    else Idle(e);
    return e;
  }

  // --- server -----------------------------------------------------------------------------

  Json::Value Check(const std::string& taskId, const std::string& cmdIdx, const Json::Value& param) {
    // Builds a complete, well-formed command, with cmd_idx as text. Malformed() starts from it and
    // spoils one field at a time. param may be a Base64Of() object or a plain string, and is
    // passed on as it is.
    Json::Value c(Json::objectValue);
    c["check"] = "rtap";
    c["cmd_idx"] = cmdIdx;
    c["view_type"] = "--kyrsecguard-config";
    c["view_object"] = taskId;
    c["traceId"] = "trace-" + cmdIdx;
    c["view_param"] = param;
    return c;
  }

  static Json::Value Param(const std::string& cmdType, bool kernelGray = true) {
    Json::Value p(Json::objectValue);
    // A reference into p, so the writes below fill p before it is wrapped.
    Json::Value& inner = p["check_info"]["--kyrsecguard-config"];
    inner["cmdType"] = cmdType;
    // The comparison is case-sensitive: the "Install" that Tasks() sometimes draws goes out
    // without a version or kernelGray. kernelGray = false on the C++ side leaves the key out,
    // which Malformed() uses for a broken install.
    if (cmdType == "install") {
      inner["version"] = "00_10";
      if (kernelGray) inner["kernelGray"] = false;
    }
    return Base64Of(p);
  }

  // Valid commands: the checker follows every task whose id begins with "ok-".
  void Tasks(Episode& e) {
    // One episode in ten sends 8 to 12 commands, enough to pass the nine that may wait; the others
    // send one to three.
    const uint64_t n = Chance(m_server, 0.1) ? Between(m_server, 8, 12) : Between(m_server, 1, 3);
    for (uint64_t i = 0; i < n; ++i) {
      // Seven of the ten entries are "install", so removals stay the rarer case.
      static const std::vector<std::string> cmds = {"install", "install", "install", "install", "install", "install",
                                                    "install", "uninstall", "force_uninstall", "Install"};
      const std::string& cmd = Pick(m_server, cmds);
      // The counter is shared by all methods that send commands and grows before use, so ids start
      // at 1 and no two commands of a life have the same one.
      const std::string idx = std::to_string(++m_cmdIdx);
      e.steps.push_back(Step("server", Message("T_MSG_CHECK", Check("ok-" + idx, idx, Param(cmd)))));
      if (Chance(m_server, 0.3)) e.steps.push_back(Wait(Between(m_server, 100, 4000)));
    }
    if (Chance(m_server, 0.5)) {
      e.steps.push_back(Wait(Between(m_server, 1, 30) * 1000));
    }
  }

  // Malformed server messages of every handler: none of them may queue a task.
  void Malformed(Episode& e) {
    const std::string idx = std::to_string(++m_cmdIdx);
    // The different prefix keeps these out of the tasks the checker follows.
    const std::string id = "bad-" + idx;
    Json::Value content;
    std::string type = "T_MSG_CHECK";
    // Cases 0 to 8 are spoiled check commands, 9 and 10 client configurations, 12 a launch-count
    // reset, and 11 and 13 plugin configurations, 13 through the default branch. content starts as
    // null and becomes an object on the first write by key.
    switch (Between(m_server, 0, 13)) {
      case 0: content = ""; break;
      case 1: content = "{\"check\":\"rtap\",\"cmd_idx\":"; break;
      // A number where Check() sends text.
      case 2: content = Check(id, idx, Param("install")); content["cmd_idx"] = 7; break;
      case 3: content = Check(id, idx, Param("install")); content["check"] = "scan"; break;
      case 4: content = Check(id, idx, Param("install")); content["view_type"] = "--kyrhips"; break;
      case 5: content = Check(id, idx, "@@not base64@@"); break;
      case 6: content = Check(id, idx, Param("install", false)); break;
      // Encoded and parseable, but without the check_info object in which Param() puts the
      // command.
      case 7: {
        Json::Value p(Json::objectValue);
        p["other"] = 1;
        content = Check(id, idx, Base64Of(p));
        break;
      }
      case 8: content = Check(id, idx, Param("")); break;
      case 9: type = "T_MSG_PUSH_CLIENT_CONF"; content = "[1,2"; break;
      case 10: {
        type = "T_MSG_PUSH_CLIENT_CONF";
        content["client_conf"]["self_guard_mode"] = "abc";
        break;
      }
      case 11: {
        type = "T_MSG_PLUGIN_CLIENT_CONFIG";
        content["pluginName"] = "kyrsecguard";
        // The number 1, where PluginConfig() sends the text "1".
        content["config"]["sec_guard_enabled"] = 1;
        break;
      }
      // Broken twice over: the name is a number, and the closing brace of the outer object is
      // missing.
      case 12: type = "T_MSG_RESET_PLUGIN_LAUNCH_COUNT"; content = "{\"plugins\":[{\"pluginName\":5}]"; break;
      default: type = "T_MSG_PLUGIN_CLIENT_CONFIG"; content = "\x01\x02 not json"; break;
    }
    e.steps.push_back(Step("server", Message(type, content)));
  }

  void Conf(Episode& e) {
    // Mode "0" is drawn in three cases of seven. The empty string is not sent as a mode: it
    // selects a configuration that has client_conf but no self_guard_mode at all.
    static const std::vector<std::string> modes = {"0", "0", "0", "1", "2", "3", ""};
    std::string mode = Pick(m_server, modes);
    if (mode.empty()) {
      Json::Value c(Json::objectValue);
      c["client_conf"] = Json::objectValue;
      e.steps.push_back(Step("server", Message("T_MSG_PUSH_CLIENT_CONF", c)));
    } else {
      e.steps.push_back(Step("server", PushConf(mode)));
    }
    // A held-back module is let go again after a while, as a server would.
    if (mode == "1" || mode == "3") {
      e.steps.push_back(Wait(Between(m_server, 1, 180) * kMinute));
      e.steps.push_back(Step("server", PushConf("0")));
    }
  }

  void PluginConfig(Episode& e) {
    Json::Value c(Json::objectValue);
    c["pluginName"] = "kyrsecguard";
    // The switch travels as text. After a "0" nothing in the episode turns it on again; that is
    // left to a later episode of this kind.
    c["config"]["sec_guard_enabled"] = Chance(m_server, 0.6) ? "1" : "0";
    if (Chance(m_server, 0.2)) c["configMd5"] = "0123456789abcdef0123456789abcdef";
    e.steps.push_back(Step("server", Message("T_MSG_PLUGIN_CLIENT_CONFIG", c)));
  }

  void LaunchReset(Episode& e) {
    Json::Value c(Json::objectValue);
    Json::Value entry(Json::objectValue);
    entry["pluginName"] = "kyrsecguard";
    entry["path"] = "bin/Brevant.exe";
    entry["count"] = static_cast<Json::Int>(Between(m_server, 1, 20));
    c["plugins"].append(entry);
    e.steps.push_back(Step("server", Message("T_MSG_RESET_PLUGIN_LAUNCH_COUNT", c)));
  }

  // --- IPC ----------------------------------------------------------------------------------

  void Outage(Episode& e) {
    // Usually a short run of up to eight notices, but in 12 % of the cases 28 to 36 in a row. With
    // 10 to 120 seconds after each, the longest run lasts 36 x 120 s, or 72 minutes.
    const uint64_t n = Chance(m_ipc, 0.12) ? Between(m_ipc, 28, 36) : Between(m_ipc, 1, 8);
    for (uint64_t i = 0; i < n; ++i) {
      Json::Value c(Json::objectValue);
      // Now and then a connected notice falls inside the run and interrupts the series of zeros.
      c["network_connect"] = Chance(m_ipc, 0.05) ? 1 : 0;
      e.steps.push_back(Step("ipc", Message("T_MSG_IPC_NETWORK_NOTIFY", c)));
      e.steps.push_back(Wait(Between(m_ipc, 10, 120) * 1000));
    }
    // In the other 30 % no login answer follows, and the next episode begins with the outage still
    // open.
    if (Chance(m_ipc, 0.7)) e.steps.push_back(Step("ipc", Message("T_MSG_LOGIN_RSP", Json::objectValue)));
  }

  void Ipc(Episode& e) {
    // Of six outcomes, two are well-formed service switches and one a login answer; the rest carry
    // content of the wrong type or no JSON.
    switch (Between(m_ipc, 0, 5)) {
      case 0: e.steps.push_back(Step("ipc", Message("T_MSG_LOGIN_RSP", Json::objectValue))); break;
      case 1:
      case 2: {
        Json::Value c(Json::objectValue);
        c["data"]["index"] = static_cast<Json::Int>(Between(m_ipc, 0, 100));
        c["data"]["switch"] = static_cast<Json::Int>(Between(m_ipc, 0, 1));
        e.steps.push_back(Step("ipc", Message("T_MSG_SERVICE_SWITCH", c)));
        break;
      }
      case 3: e.steps.push_back(Step("ipc", Message("T_MSG_SERVICE_SWITCH", "{\"data\":7}"))); break;
      case 4: {
        Json::Value c(Json::objectValue);
        // Text here, where Outage() sends a number.
        c["network_connect"] = "0";
        e.steps.push_back(Step("ipc", Message("T_MSG_IPC_NETWORK_NOTIFY", c)));
        break;
      }
      default: e.steps.push_back(Step("ipc", Message("T_MSG_IPC_NETWORK_NOTIFY", "not json"))); break;
    }
  }

  // --- the driver ---------------------------------------------------------------------------

  Json::Value Event(int type) {
    Json::Value ev(Json::objectValue);
    ev["type"] = type;
    ev["pid"] = 4321;
    ev["path"] = "\\Device\\HarddiskVolume3\\Tools\\wipe.exe";
    ev["parentPid"] = 1000;
    ev["parentPath"] = "\\Device\\HarddiskVolume3\\Program Files\\Orvel\\bin\\Brevant.exe";
    // The record's bytes at 1104 on are a path, a target process or a registry operation.
    if (type == 10 || type == 14) {
      ev["targetPid"] = static_cast<Json::UInt64>(Between(m_driver, 4, 5000));
      ev["targetName"] = "lsass.exe";
      ev["desiredAccess"] = static_cast<Json::UInt64>(Between(m_driver, 0, 0x1FFFFF));
    } else if (type == 4) {
      ev["regOp"] = static_cast<Json::UInt64>(Between(m_driver, 0, 8));
      ev["keyPath"] = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\KyrSecGuard";
    } else {
      // The number makes the first path differ between any two file events of a life (f1.txt,
      // f2.txt and so on), so a report can be matched to its event. The second path is shared on
      // purpose of none and identifies nothing.
      ev["file"] = "\\Device\\HarddiskVolume3\\soak\\f" + std::to_string(++m_eventNo) + ".txt";
      if (Chance(m_driver, 0.3)) ev["file2"] = "\\Device\\HarddiskVolume3\\soak\\g.txt";
    }
    return ev;
  }

  // An install command, and time for the main loop to run it.
  void InstallNow(Episode& e) {
    // Nothing is drawn at random here, so callers can add an install without moving any engine.
    const std::string idx = std::to_string(++m_cmdIdx);
    e.steps.push_back(Step("server", Message("T_MSG_CHECK", Check("ok-" + idx, idx, Param("install")))));
    e.steps.push_back(Wait(10 * 1000));
  }

  void Events(Episode& e) {
    if (Chance(m_driver, 0.5)) InstallNow(e);
    // First the checked one: a blocked deletion, always reported, with a path of its own. The
    // probes before it say whether the driver protects as it is queued.
    {
      Json::Value s(Json::objectValue);
      s["state"] = 6;
      e.steps.push_back(Step("expect", s, kProbeState));
      Json::Value d(Json::objectValue);
      d["driver"]["queued"] = 999999;
      e.steps.push_back(Step("expect", d, kProbeDriver));
    }
    // Nothing may come between the probes above and this event, or they would no longer show the
    // state it was queued in. The wait after it leaves time for a report, and the next probe shows
    // whether the state changed meanwhile.
    e.steps.push_back(Step("driverEvent", Event(7), kEventCheck));
    e.steps.push_back(Wait(90 * 1000));
    {
      Json::Value s(Json::objectValue);
      s["state"] = 6;
      e.steps.push_back(Step("expect", s, kProbeState));
    }
    const uint64_t more = Between(m_driver, 0, 6);
    for (uint64_t i = 0; i < more; ++i) {
      static const std::vector<int> types = {1, 2, 3, 4, 5, 7, 10, 10, 14, 14, 99};
      if (Chance(m_driver, 0.1)) {
        // A record of arbitrary bytes instead of a well-formed one. It is sent as Base64 text
        // because JSON strings must be valid Unicode, which random bytes seldom are.
        std::string raw(2144, '\0');
        for (char& c : raw) c = static_cast<char>(Between(m_driver, 0, 255));
        Json::Value ev(Json::objectValue);
        ev["raw"] = Base64Text(raw);
        e.steps.push_back(Step("driverEvent", ev, kSoft));
      } else {
        e.steps.push_back(Step("driverEvent", Event(Pick(m_driver, types)), kSoft));
      }
    }
  }

  // Standard Base64 with padding. The 2144 bytes from Events() make 714 full groups with two bytes
  // over, so the result has 715 x 4 = 2860 characters and ends in one "=". Empty input gives empty
  // output.
  static std::string Base64Text(const std::string& bytes) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size() because size() - 2 would wrap for inputs shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
      // The casts matter where char is signed: a byte such as 0xFF would otherwise be extended to
      // a negative number and overwrite the bits of its neighbours.
      const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
      out += t[v >> 18];
      out += t[(v >> 12) & 63];
      out += t[(v >> 6) & 63];
      out += t[v & 63];
    }
    // One byte left gives two characters and two pads: 0x4D becomes 0x4D0000, whose top sextets
    // are 19 and 16, hence "TQ==".
    if (i + 1 == bytes.size()) {
      const uint32_t v = uint8_t(bytes[i]) << 16;
      out += t[v >> 18];
      out += t[(v >> 12) & 63];
      out += "==";
    } else if (i + 2 == bytes.size()) {
      const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
      out += t[v >> 18];
      out += t[(v >> 12) & 63];
      out += t[(v >> 6) & 63];
      out += '=';
    }
    return out;
  }

  // The fault names the function, the error code and a count. Narrowing it to certain calls is
  // left to the caller, as DriverFault() does with "match".
  Json::Value Fault(const std::string& api, uint32_t error, uint64_t times) {
    Json::Value f(Json::objectValue);
    f["api"] = api;
    f["error"] = error;
    f["times"] = static_cast<Json::UInt64>(times);
    return f;
  }

  void DriverFault(Episode& e) {
    static const std::vector<uint32_t> ioctls = {0x220004, 0x220008, 0x22000C, 0x220010, 0x22001C, 0x220020,
                                                 0x220024, 0x220028, 0x22002C, 0x220030, 0x220034, 0x220038};
    static const std::vector<uint32_t> errors = {31, 1167, 5, 6, 87, 995};
    Json::Value f = Fault("DeviceIoControl", Pick(m_faults, errors), Between(m_faults, 1, 4));
    // In one case of five no control code is named, so the fault is not tied to a particular
    // request.
    if (Chance(m_faults, 0.8)) f["match"]["ioctl"] = Pick(m_faults, ioctls);
    e.steps.push_back(Step("fault", f));
    // This switch message and the command below are drawn independently, so a fault can be
    // followed by both, one or neither.
    if (Chance(m_faults, 0.4)) {
      Json::Value c(Json::objectValue);
      c["data"]["index"] = 1;
      c["data"]["switch"] = 1;
      e.steps.push_back(Step("ipc", Message("T_MSG_SERVICE_SWITCH", c)));
    }
    if (Chance(m_faults, 0.4)) TaskFollowUp(e);
  }

  void Win32Fault(Episode& e) {
    struct Api {
      const char* name;
      std::vector<uint32_t> errors;
    };
    // The function is drawn first and then one of its own errors, so a function with many errors
    // is not drawn more often than one with a single error.
    static const std::vector<Api> apis = {
        {"CreateFileA", {2, 5, 32}},      {"OpenSCManagerW", {5}},       {"CreateServiceA", {5, 1073, 87}},
        {"OpenServiceA", {5}},      {"StartServiceW", {5, 577, 1058, 2}}, {"ControlService", {5, 1051, 1061}},
        {"QueryServiceStatus", {5, 6}},   {"DeleteService", {5, 1072}},  {"RegCreateKeyExA", {5}},
        {"RegSetValueExA", {5}},          {"RegOpenKeyExA", {2, 5}},     {"RegQueryValueExA", {2, 234}},
        {"RegGetValueA", {2}},            {"QueryDosDeviceA", {2}},      {"QueryDosDeviceW", {2}},
        {"OpenEventLogA", {5, 1722}},     {"ReadEventLogW", {5, 1500}},
    };
    // Not drawn: OpenServiceA failing with ERROR_SERVICE_DOES_NOT_EXIST while the service
    // exists, which Windows never answers; the module rightly takes it for a removed driver.
    // Left out: CloseHandle. When closing the lock file's handle fails, the lock stays held by
    // the thread that took it after its flow has ended, and installs and removals on any other
    // thread fail with code 3 until that thread's next flow closes it. Whether a failed close
    // releases the lock, keeps it, or hands its handle to the next taker is a design decision,
    // reported, not made here.
    const Api& api = Pick(m_faults, apis);
    e.steps.push_back(Step("fault", Fault(api.name, Pick(m_faults, api.errors), Between(m_faults, 1, 3))));
    // A quarter of the faults are followed by a command and a quarter by a restart. For the
    // remaining half the episode adds nothing that would provoke the failure.
    switch (Between(m_faults, 0, 3)) {
      case 0: TaskFollowUp(e); break;
      case 1: Restart(e); break;
      default: break;
    }
  }

  // Failed starts and failed file operations of the host.
  void HostFault(Episode& e) {
    struct Op {
      const char* name;
      uint32_t error;
    };
    static const std::vector<Op> ops = {
        {"AddProtocolHandler", 8}, {"RegClientMsg", 31}, {"RegVirtualClient", 31}, {"startThread", 8},
        {"WriteNewFile", 112},     {"WriteNewFile", 5},  {"CopyFileW", 112},       {"RemoveFile", 32},
        {"RemoveFile", 5},         {"MakeDirPath", 5},   {"RemoveDir", 145},       {"StartProcess", 2},
        {"StartProcessAndWait", 2}, {"KillProcess", 5},  {"ReadFullFile", 5},      {"IsDiskFull", 21},
        {"GetSelfDiskFreeSpace", 21},
    };
    const Op& op = Pick(m_faults, ops);
    e.steps.push_back(Step("fault", Fault(op.name, op.error, Between(m_faults, 1, 3))));
    // A std::string, because comparing the const char* with a literal would compare addresses and
    // not text.
    const std::string name = op.name;
    // These four are the calls made at a start, so a restart is what brings the failure out. A new
    // start-time entry in the table must be named here as well, or it would be followed by a
    // command at best.
    if (name == "AddProtocolHandler" || name == "RegClientMsg" || name == "RegVirtualClient" || name == "startThread") {
      Restart(e);  // a failed start
    } else if (Chance(m_faults, 0.6)) {
      TaskFollowUp(e);
    }
  }

  // Draws from the fault engine by default. The overload below takes the engine, so that Disk()
  // and RelaunchThenStop() can stay within their own.
  void TaskFollowUp(Episode& e) { TaskFollowUp(e, m_faults); }
  void TaskFollowUp(Episode& e, Rng& r) {
    static const std::vector<std::string> cmds = {"install", "install", "install", "uninstall", "force_uninstall"};
    const std::string idx = std::to_string(++m_cmdIdx);
    const std::string& cmd = Pick(r, cmds);
    e.steps.push_back(Step("server", Message("T_MSG_CHECK", Check("ok-" + idx, idx, Param(cmd)))));
  }

  // --- the host process ---------------------------------------------------------------------

  void Restart(Episode& e) {
    // Two of the four outcomes, 2 and 3, reload the whole module; the other two only stop and
    // start its work.
    switch (Between(m_cycle, 0, 3)) {
      case 0:
        e.steps.push_back(Step("call", "StopWork", kSoft));
        if (Chance(m_cycle, 0.5)) e.steps.push_back(Wait(Between(m_cycle, 1, 600) * 1000));
        e.steps.push_back(Step("call", "StartWork", kSoft));
        break;
      case 1:
        e.steps.push_back(Step("call", "IsWork", kSoft));
        e.steps.push_back(Step("call", "StopWork", kSoft));
        // The second StopWork meets a module that has already been told to stop.
        e.steps.push_back(Step("call", "StopWork", kSoft));
        e.steps.push_back(Step("call", "StartWork", kSoft));
        break;
      default:
        // After a boot without the service there is nothing to stop, and the episode only starts
        // the module.
        if (m_loaded) e.steps.push_back(Step("stop", Json::objectValue, kSoft));
        if (Chance(m_cycle, 0.5)) e.steps.push_back(Wait(Between(m_cycle, 1, 600) * 1000));
        e.steps.push_back(Step("start", Json::objectValue, kSoft));
        m_loaded = true;
        if (Chance(m_cycle, 0.85)) e.steps.push_back(Step("server", PushConf("0")));
        break;
    }
  }

  // The agent puts its self-guard program back (a removal takes the folder with it), and the
  // driver is installed.
  void ProgramBackAndInstall(Episode& e) {
    Json::Value f(Json::objectValue);
    f["path"] = kSelfGuardProgram;
    f["text"] = "self-guard program";
    e.steps.push_back(Step("file", f));
    InstallNow(e);
  }

  void Reboot(Episode& e) {
    static const std::vector<std::string> kindsOf = {"clean", "clean", "clean", "unexpected", "crash"};
    // Often the driver is installed when the machine goes down, so that the next boot decides
    // on relaunching it.
    if (Chance(m_cycle, 0.6)) ProgramBackAndInstall(e);
    Json::Value r(Json::objectValue);
    // Also after a boot in which the agent's service never started the module: the clean-shutdown
    // marker of the boot before is then still there, and the System log must date it.
    r["kind"] = Pick(m_cycle, kindsOf);
    const uint64_t bootMs = Between(m_cycle, 20, 240) * 1000;
    r["bootTime"] = Ms(bootMs);
    e.steps.push_back(Step("reboot", r));
    m_life.virtualMs += bootMs;
    // Cleared before the early return below, so that a later Restart(), StopInFlow() or the tail
    // knows a start is needed. Until then, messages go to a machine without the module.
    m_loaded = false;
    if (Chance(m_cycle, 0.05)) return;  // the agent's service does not come up at this boot
    e.steps.push_back(Step("start", Json::objectValue, kSoft));
    m_loaded = true;
    if (Chance(m_cycle, 0.85)) e.steps.push_back(Step("server", PushConf("0")));
    // The agent's service restarts soon after the boot, while the launcher still counts it as one.
    if (Chance(m_cycle, 0.25)) {
      e.steps.push_back(Wait(Between(m_cycle, 5, 120) * 1000));
      if (Chance(m_cycle, 0.5)) {
        e.steps.push_back(Step("stop", Json::objectValue, kSoft));
        e.steps.push_back(Step("start", Json::objectValue, kSoft));
      } else {
        e.steps.push_back(Step("call", "StopWork", kSoft));
        e.steps.push_back(Step("call", "StartWork", kSoft));
      }
    }
    if (Chance(m_cycle, 0.3)) TaskFollowUp(e);
  }

  // How the uninstall program behaves: it does its work, does nothing, hangs a while, fails.
  void Program(Episode& e) {
    Json::Value p(Json::objectValue);
    p["path"] = kUninstallApp;
    static const std::vector<std::string> actions = {"stopdriver", "stopdriver", "nothing", "fail"};
    p["action"] = Pick(m_programs, actions);
    // From 181 seconds on, the program outlasts the three-minute time-out mentioned at Close().
    if (Chance(m_programs, 0.3)) p["runFor"] = Ms(Between(m_programs, 1, 200) * 1000);
    // Drawn independently of the action, so a program that does its work may still report an
    // error, and one that fails may report 0.
    p["exitCode"] = static_cast<Json::Int>(Between(m_programs, 0, 2));
    p["output"] = "uninstall driver said " + std::to_string(Between(m_programs, 0, 999));
    e.steps.push_back(Step("program", p));
    if (Chance(m_programs, 0.5)) TaskFollowUp(e);
  }

  // An earlier stand-alone self-guard program: started, stopping its driver, or killed.
  void OldProgram(Episode& e) {
    Json::Value p(Json::objectValue);
    // 7000 to 7099 stays clear of the pids 4321 and 1000 used elsewhere.
    const uint64_t pid = 7000 + Between(m_programs, 0, 99);
    p["start"]["path"] = kOldProgram;
    p["start"]["pid"] = static_cast<Json::UInt64>(pid);
    p["start"]["cmdline"] = Chance(m_programs, 0.3) ? "KyrSecGuard.exe --stopdriver" : "KyrSecGuard.exe";
    e.steps.push_back(Step("process", p));
    // Error 5 is access denied: for one to three attempts the old program cannot be killed.
    if (Chance(m_programs, 0.3)) {
      Json::Value f = Fault("KillProcess", 5, Between(m_programs, 1, 3));
      e.steps.push_back(Step("fault", f));
    }
    if (Chance(m_programs, 0.5)) TaskFollowUp(e);
    e.steps.push_back(Wait(Between(m_programs, 1, 60) * kMinute));
    Json::Value k(Json::objectValue);
    k["kill"] = "KyrSecGuard.exe";
    e.steps.push_back(Step("process", k));
  }

  // --- the disk fills and empties while the machine runs ---------------------------------------

  Json::Value DiskStep(bool full) {
    Json::Value d(Json::objectValue);
    // Freeing sets both values, because filling may have changed either one; resetting just one
    // could leave the other shortage in place.
    if (!full) {
      d["freeMb"] = 10240;
      d["full"] = false;
    } else {
      switch (Between(m_machineRng, 0, 2)) {
        case 0: d["freeMb"] = static_cast<Json::UInt64>(Between(m_machineRng, 0, 40)); break;  // the installation's limit
        case 1: d["full"] = true; break;  // the launcher's full-disk check
        default:
          d["freeMb"] = static_cast<Json::UInt64>(Between(m_machineRng, 0, 40));
          d["full"] = true;
          break;
      }
    }
    // Kept here so that callers need not. It records that the last disk step was a filling one;
    // freeMb may be drawn up to 40, above the 32 that Machine() uses as the limit.
    m_diskFull = full;
    return Step("disk", d);
  }

  // A full disk is freed again; a free one fills, for a while within the episode or until a
  // later one frees it (reboots and relaunches meanwhile meet it full).
  void Disk(Episode& e) {
    if (m_diskFull) {
      e.steps.push_back(DiskStep(false));
      if (Chance(m_machineRng, 0.5)) TaskFollowUp(e, m_machineRng);
      return;
    }
    e.steps.push_back(DiskStep(true));
    // Sent before the wait, so that the command meets the full disk; the one after the freeing
    // step meets an empty one.
    if (Chance(m_machineRng, 0.6)) TaskFollowUp(e, m_machineRng);
    // In the other 40 % the disk stays full after this episode, until a later Disk() or
    // StopInFlow() frees it.
    if (Chance(m_machineRng, 0.6)) {
      const uint64_t ms = Between(m_machineRng, 1, 6 * 60) * kMinute;
      e.steps.push_back(Wait(ms));
      m_life.virtualMs += ms;
      e.steps.push_back(DiskStep(false));
      if (Chance(m_machineRng, 0.5)) TaskFollowUp(e, m_machineRng);
    }
  }

  // --- StopWork while a flow runs ------------------------------------------------------------

  Json::Value Command(const std::string& cmd) {
    const std::string idx = std::to_string(++m_cmdIdx);
    return Step("server", Message("T_MSG_CHECK", Check("ok-" + idx, idx, Param(cmd))));
  }

  // StopWork waits for the flow under way; StartWork then runs the next waiting task at once,
  // on the new main thread, so that a StopWork right after it lands in that flow too.
  void StopInFlow(Episode& e) {
    if (!m_loaded) {
      e.steps.push_back(Step("start", Json::objectValue, kSoft));
      m_loaded = true;
      e.steps.push_back(Step("server", PushConf("0")));
    }
    // The flows below need room on the disk for the driver.
    if (m_diskFull) e.steps.push_back(DiskStep(false));
    if (Chance(m_cycle, 0.3)) {
      RelaunchThenStop(e);
      return;
    }
    // An install, then a removal with the uninstall program's behaviour set (it runs for a
    // removal of a driver this process did not set up), then commands that arrive at once,
    // past the nine that may wait now and then.
    Json::Value p(Json::objectValue);
    // The behaviour has to be set before the commands, as the removal starts the program. Running
    // 5 to 240 seconds, it ends on either side of the three-minute time-out.
    p["path"] = kUninstallApp;
    static const std::vector<std::string> actions = {"stopdriver", "stopdriver", "nothing", "fail"};
    p["action"] = Pick(m_cycle, actions);
    p["runFor"] = Ms(Between(m_cycle, 5, 240) * 1000);
    e.steps.push_back(Step("program", p));
    e.steps.push_back(Command("install"));
    e.steps.push_back(Wait(4000));
    e.steps.push_back(Command(Chance(m_cycle, 0.7) ? "uninstall" : "force_uninstall"));
    // At most 2.2 seconds, so that the commands below tend to arrive while the removal is under
    // way.
    e.steps.push_back(Wait(Between(m_cycle, 0, 2200)));
    // If the removal is still running, 12 commands fill the nine waiting places and leave three to
    // be refused.
    const uint64_t queued = Chance(m_cycle, 0.3) ? Between(m_cycle, 9, 12) : Between(m_cycle, 1, 4);
    static const std::vector<std::string> cmds = {"install", "install", "uninstall", "force_uninstall"};
    for (uint64_t i = 0; i < queued; ++i) e.steps.push_back(Command(Pick(m_cycle, cmds)));
    if (Chance(m_cycle, 0.5)) e.steps.push_back(Wait(Between(m_cycle, 1, 60) * 1000));
    for (uint64_t round = Between(m_cycle, 1, 3); round > 0; --round) {
      e.steps.push_back(Step("call", "StopWork", kSoft));
      if (Chance(m_cycle, 0.3)) e.steps.push_back(Wait(Between(m_cycle, 1, 120) * 1000));
      e.steps.push_back(Step("call", "StartWork", kSoft));
      // Milliseconds from StartWork to the next StopWork, to hit different points of the flow.
      // Zero adds no wait step at all, so the two calls follow each other directly.
      static const std::vector<uint64_t> phases = {0, 0, 10, 50, 100, 150, 1000};
      const uint64_t phase = Pick(m_cycle, phases);
      if (phase > 0) e.steps.push_back(Wait(phase));
    }
  }

  // The driver installed, a clean reboot soon after, and StopWork as the start relaunches it.
  void RelaunchThenStop(Episode& e) {
    // StopInFlow() has already loaded the module and freed the disk, which this install needs.
    ProgramBackAndInstall(e);
    Json::Value r(Json::objectValue);
    r["kind"] = "clean";
    const uint64_t bootMs = Between(m_cycle, 20, 90) * 1000;
    r["bootTime"] = Ms(bootMs);
    e.steps.push_back(Step("reboot", r));
    m_life.virtualMs += bootMs;
    // The start follows the reboot directly, so m_loaded, true on entry, stays right without being
    // touched.
    e.steps.push_back(Step("start", Json::objectValue, kSoft));
    if (Chance(m_cycle, 0.85)) e.steps.push_back(Step("server", PushConf("0")));
    static const std::vector<uint64_t> phases = {0, 0, 0, 50, 100, 150};
    const uint64_t phase = Pick(m_cycle, phases);
    if (phase > 0) e.steps.push_back(Wait(phase));
    e.steps.push_back(Step("call", "StopWork", kSoft));
    if (Chance(m_cycle, 0.3)) e.steps.push_back(Wait(Between(m_cycle, 1, 120) * 1000));
    e.steps.push_back(Step("call", "StartWork", kSoft));
    if (Chance(m_cycle, 0.4)) TaskFollowUp(e, m_cycle);
  }

  void Idle(Episode& e) {
    // Ten minutes to twelve hours, all of it counted, so idle episodes bring the end of the life
    // nearer fastest.
    const uint64_t ms = Between(m_cycle, 10, 12 * 60) * kMinute;
    e.steps.push_back(Wait(ms));
    m_life.virtualMs += ms;
  }

  unsigned m_days;
  Life m_life;
  Rng m_machineRng, m_server, m_ipc, m_driver, m_cycle, m_faults, m_programs;
  // True from a start step until the next reboot step. It is set even when a fault may make the
  // start fail, since the generator sees no results.
  bool m_loaded = false;
  bool m_diskFull = false;
  uint64_t m_cmdIdx = 0;
  uint64_t m_eventNo = 0;
};

}  // namespace

// Each stream mixes the seed with a constant of its own, so one seed gives seven unrelated
// streams. Changing a constant changes that stream for all seeds and leaves the others alone.
SubSeeds DeriveSubSeeds(uint64_t seed) {
  SubSeeds s;
  s.machine = SplitMix(seed ^ 0x6d616368696e65ull);
  s.server = SplitMix(seed ^ 0x736572766572ull);
  s.ipc = SplitMix(seed ^ 0x697063ull);
  s.driver = SplitMix(seed ^ 0x647269766572ull);
  s.lifecycle = SplitMix(seed ^ 0x6379636c65ull);
  s.faults = SplitMix(seed ^ 0x6661756c7473ull);
  s.programs = SplitMix(seed ^ 0x70726f6773ull);
  return s;
}

std::string DescribeSubSeeds(const SubSeeds& s) {
  std::ostringstream o;
  o << "machine " << s.machine << ", server " << s.server << ", ipc " << s.ipc << ", driver " << s.driver
    << ", lifecycle " << s.lifecycle << ", faults " << s.faults << ", programs " << s.programs;
  return o.str();
}

// A new generator for each call, so equal arguments give equal lives within one build.
Life GenerateLife(uint64_t seed, unsigned days) { return CGenerator(seed, days).Run(); }

// Takes at most the given number of episodes from the front and always adds the tail. For a life
// of 50 episodes, 10 gives the first ten and the tail, 0 the tail alone, and 80 the whole life.
Json::Value ScenarioOf(const Life& life, size_t episodes) {
  Json::Value s(Json::objectValue);
  s["name"] = "soak seed " + std::to_string(life.seed);
  s["description"] = "a randomized life of one machine (sub-seeds: " + DescribeSubSeeds(life.subSeeds) + ")";
  s["seed"] = static_cast<Json::UInt64>(life.seed);
  s["machine"] = life.machine;
  Json::Value& steps = s["steps"];
  // Set to an array first, so that a life without steps gives an empty list and not null.
  steps = Json::Value(Json::arrayValue);
  for (size_t i = 0; i < life.episodes.size() && i < episodes; ++i) {
    for (const Json::Value& step : life.episodes[i].steps) steps.append(step);
  }
  for (const Episode& e : life.tail) {
    for (const Json::Value& step : e.steps) steps.append(step);
  }
  return s;
}

// Builds the whole scenario to count it, so the number includes the tail and agrees with
// ScenarioOf(), at the cost of a full copy.
size_t StepCount(const Life& life, size_t episodes) { return ScenarioOf(life, episodes)["steps"].size(); }

}  // namespace sgsoak
