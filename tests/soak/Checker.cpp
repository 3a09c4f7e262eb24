#include "tests/soak/Checker.h"

#include <json/json.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "tests/soak/Generator.h"

namespace sgsoak {

namespace {

constexpr long long kDayMs = 86400LL * 1000;

// The negated codes a task result may carry: the worker's own (full queue, unsupported
// command) and those of the installation and the removal.
const std::set<int> kTaskCodes = {0,   -2,   -3,   -4,   -6,   -7,   -8,   -9,   -101, -105, -106, -110, -111, -112,
                                  -113, -114, -116, -117, -118, -120, -121, -122, -123, -125, -126, -129, -130, -134};

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

class CChecker {
 public:
  Verdict Run(const std::string& transcript, const std::string& stderrText, int exitStatus) {
    if (exitStatus != 0 && exitStatus != 1) {
      Violate(exitStatus < 0 ? "selfguard-sim was killed by signal " + std::to_string(-exitStatus) +
                                   " (a hang, if it is SIGALRM)"
                             : "selfguard-sim ended with status " + std::to_string(exitStatus));
    }
    for (const char* report : {"ERROR: AddressSanitizer", "runtime error:", "WARNING: ThreadSanitizer",
                               "ERROR: LeakSanitizer", "ThreadSanitizer:"}) {
      if (Contains(stderrText, report)) {
        Violate(std::string("sanitizer report on standard error: ") + report);
        break;
      }
    }
    std::istringstream in(transcript);
    std::string line;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    bool summary = false;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      Json::Value v;
      std::string errs;
      if (!reader->parse(line.data(), line.data() + line.size(), &v, &errs) || !v.isObject()) {
        Violate("a transcript line is not JSON: " + line.substr(0, 120));
        continue;
      }
      m_t = v["t"].asInt64();
      m_v.virtualMs = m_t;
      const std::string kind = v["kind"].asString();
      DailyTimer();
      if (kind == "boot") Boot(v);
      else if (kind == "step") StepLine(v);
      else if (kind == "result") Result(v);
      else if (kind == "sent") Sent(v);
      else if (kind == "log") Log(v);
      else if (kind == "expect") Expect(v);
      else if (kind == "error") Error(v);
      else if (kind == "mtInfo") MtInfo(v);
      else if (kind == "undelivered") m_resetPending = false;  // no handler took the step's message
      else if (kind == "summary") {
        summary = true;
        End();
      }
    }
    if (!summary && exitStatus >= 0) Violate("the transcript has no summary line: the run did not finish");
    return m_v;
  }

 private:
  void Violate(const std::string& text) {
    std::string where = m_step > 0 ? "step " + std::to_string(m_step) + " (boot " + std::to_string(m_boot) + ", t " +
                                         std::to_string(m_t) + " ms): "
                                   : "";
    if (m_v.violations.size() < 20) m_v.violations.push_back(where + text);
  }

  // --- boots and the module's lives --------------------------------------------------------

  void Boot(const Json::Value& v) {
    m_boot = v["boot"].asInt();
    m_v.boots = m_boot;
    m_after = v.isMember("after") ? v["after"].asString() : "";
    m_faultApis.clear();
    // The marker of a clean shutdown before the last boot may still be there when no start took
    // it in that boot, or when a file removal was made to fail there.
    m_markerMayBeLeft = !m_startedInBoot || m_removeFaulted;
    m_startedInBoot = false;
    m_markerUndated = false;
    m_removeFaulted = false;
    m_mode = 0;
    m_launchedThisBoot = false;
    m_handlersRegistered = false;
    EndLife();
    m_staleLock = m_boot > 1;  // a host process that ended in a flow leaves the file, not held
  }

  void EndLife() {
    m_outstanding.clear();  // tasks still waiting die with the module object, unanswered
    m_working = false;
    m_loopReached = false;
    m_timerAt = -1;
  }

  void StepLine(const Json::Value& v) {
    ApplyPendingReset();
    // Checked once a step has settled: a task over the limit is answered right after its
    // acknowledgement. Nine wait and one may run.
    if (m_outstanding.size() > 10) {
      Violate(std::to_string(m_outstanding.size()) + " tasks accepted and not answered: more than nine wait");
    }
    m_step = v["step"].asInt();
    m_stepT = m_t;
    m_flowEndT = m_t;
    m_flowEnded = false;
    m_label = v.get("label", "").asString();
    const std::string action = v["action"].asString();
    m_lastAction = action;
    const Json::Value& what = v["do"];
    m_pendingTasks.clear();
    if (action == "fault") {
      m_faultApis.insert(what["api"].asString());
      // A release whose removal of the file failed leaves the file behind, closed: not held.
      if (what["api"].asString() == "RemoveFile") m_removeFaulted = true;
    }
    if (action == "reboot") EndLife();
    if (action == "server") Server(what);
    if (action == "driverEvent" && m_label == kEventCheck) {
      m_event = {true, false, m_lastProtecting, m_lastQueued, m_t, what["file"].asString()};
    }
  }

  void Server(const Json::Value& what) {
    const std::string type = what["type"].asString();
    const Json::Value& c = what["content"];
    if (type == "T_MSG_CHECK" && c.isObject() && c["view_object"].isString()) {
      const std::string id = c["view_object"].asString();
      if (id.rfind("ok-", 0) == 0) m_pendingTasks[c["cmd_idx"].asString()] = id;
      m_generated.insert(id);
    } else if (type == "T_MSG_PUSH_CLIENT_CONF" && c.isObject() && c["client_conf"].isObject()) {
      const std::string mode = c["client_conf"]["self_guard_mode"].asString();
      if (!mode.empty() && mode.find_first_not_of("0123456789") == std::string::npos) m_mode = std::stoll(mode);
    } else if (type == "T_MSG_RESET_PLUGIN_LAUNCH_COUNT" && c.isObject() && c["plugins"].isArray() &&
               c["plugins"].size() == 1 && c["plugins"][0]["count"].isInt()) {
      m_resetPending = true;
      m_resetCount = c["plugins"][0]["count"].asInt();
    }
  }

  void ApplyPendingReset() {
    if (!m_resetPending) return;
    m_resetPending = false;
    if (!m_handlersRegistered) return;
    m_pluginCount = 0;
    m_pluginLimit = m_resetCount;
  }

  void Result(const Json::Value& v) {
    const std::string op = v["operation"].asString();
    const bool value = v["value"].asBool();
    if (op == "StartWork") {
      m_startedInBoot = true;  // the main-thread object exists and has taken the marker
      if (value) {
        m_working = true;
        m_loopReached = false;
        m_timerAt = m_t + kDayMs;
        m_handlersRegistered = true;
      }
    } else if (op == "StopWork") {
      // StopWork waits for the flow under way (a task, a relaunch, a start-up removal), and no
      // longer: it returns promptly once that flow has ended. A flow's own bound is the uninstall
      // program's time-out and the removal's pauses.
      if (m_t - m_flowEndT > 10000) {
        Violate("StopWork returned " + std::to_string(m_t - m_flowEndT) + " ms of virtual time after " +
                (m_flowEnded ? "the flow under way ended" : "it was called, with no flow under way"));
      }
      if (m_t - m_stepT > 10 * 60 * 1000) {
        Violate("StopWork took " + std::to_string(m_t - m_stepT) + " ms of virtual time");
      }
      if (m_flowEnded) ++m_v.stopsInFlow;
      m_working = false;
      m_loopReached = false;
      m_timerAt = -1;
      m_handlersRegistered = false;
      // A stop step removes the module object, and with it the waiting tasks.
      if (m_lastAction == "stop") EndLife();
    }
  }

  // --- tasks ---------------------------------------------------------------------------------

  void Sent(const Json::Value& v) {
    const std::string type = v["type"].asString();
    const Json::Value& c = v["content"];
    if (type == "T_MSG_CHECK_RSP") {
      auto it = m_pendingTasks.find(c["cmd_idx"].asString());
      if (it != m_pendingTasks.end()) {
        m_accepted.insert(it->second);
        m_outstanding.insert(it->second);
        ++m_v.tasksAccepted;
        m_pendingTasks.erase(it);
      }
    } else if (type == "T_MSG_PLUGIN_RTAP_RSP_KYRSECGUARD") {
      const std::string id = c["task_id"].asString();
      ++m_v.tasksAnswered;
      if (++m_answers[id] > 1) Violate("task " + id + " answered " + std::to_string(m_answers[id]) + " times");
      if (m_generated.count(id) && !m_accepted.count(id)) Violate("task " + id + " answered but never accepted");
      const Json::Value& info = c["check_msg"][0]["execinfo"][0];
      if (!info["errCode"].isInt() || !kTaskCodes.count(info["errCode"].asInt())) {
        Violate("task " + id + " answered with a code outside the tables: " + info["errCode"].toStyledString());
      }
      // "Full" only when nine wait: the one refused is answered at once, beside them.
      if (info["errCode"].isInt() && info["errCode"].asInt() == -130) {
        ++m_v.tasksRefusedFull;
        const size_t others = m_outstanding.size() - (m_outstanding.count(id) ? 1 : 0);
        if (others < 9) Violate("task " + id + " refused as full with " + std::to_string(others) + " tasks outstanding");
      }
      m_outstanding.erase(id);
      FlowEnded();
    } else if (type == "T_MSG_KYRSECGUARD_EVENT") {
      if (m_event.open && c["dstPath"].isString() && !m_event.file.empty()) {
        std::string expected = m_event.file;  // \Device\HarddiskVolume3\soak\fN.txt -> C:/soak/fN.txt
        const std::string device = "\\Device\\HarddiskVolume3";
        if (expected.rfind(device, 0) == 0) expected = "C:" + expected.substr(device.size());
        for (char& ch : expected) {
          if (ch == '\\') ch = '/';
        }
        if (c["dstPath"].asString() == expected) m_event.reached = true;
      }
    }
  }

  void End() {
    if (m_loopReached && m_working && m_mode != 1 && !m_outstanding.empty()) {
      Violate(std::to_string(m_outstanding.size()) + " accepted tasks never answered though the main loop ran to the end (" +
              *m_outstanding.begin() + ", ...)");
    }
  }

  // --- logs: the main thread's phases and the launch after reboot ------------------------------

  void Log(const Json::Value& v) {
    const std::string text = v["text"].asString();
    if (text == "uninstall old KyrSecGuard success" || text == "launch self guard success after restart") {
      m_loopReached = true;
    } else if (text == "write plugin launch config fail") {
      m_resetPending = false;
    } else if (text.rfind("os reboot: ", 0) == 0) {
      m_rebooted = text == "os reboot: 1";
    } else if (text.rfind("can not date shutdown marker", 0) == 0) {
      m_markerUndated = true;
    } else if (text == "write launch count for a day fail") {
      // The process's one count of the day is spent without the total growing.
      m_launchedThisBoot = true;
    } else if (text == "begin to launch sp") {
      Launch();
    }
    if (text.rfind("launch self guard ", 0) == 0 || text.rfind("uninstall old KyrSecGuard ", 0) == 0) FlowEnded();
  }

  void Launch() {
    ++m_v.launches;
    // Right after a crash: the machine counts as rebooted (up for less than five minutes).
    // Later the launcher only sets up a driver whose service runs anyway. An event log that
    // cannot be read hides a crash from the panic detection, but the life's driver has no run
    // time recorded, so it never counts as stable.
    // A marker left from before the last boot is dated against the System log; only one that a
    // faulted log read left undated may vouch for the unclean shutdown.
    if (m_rebooted && !(m_markerMayBeLeft && m_markerUndated) && (m_after == "crash" || m_after == "unexpected")) {
      Violate("the driver is relaunched at the boot right after a " + m_after + " reboot");
    }
    const bool rollover = m_totalWrittenAt >= 0 && m_t - m_totalWrittenAt > kDayMs;
    if (rollover) m_total = 0;
    // A counter that cannot be read or written allows no launch: faults on the files never
    // excuse one.
    if (m_total > 10) {
      Violate("the driver is relaunched with " + std::to_string(m_total) + " launches counted for the day");
    }
    if (m_pluginCount >= m_pluginLimit) {
      Violate("the driver is relaunched " + std::to_string(m_pluginCount + 1) + " times with a launch count of " +
              std::to_string(m_pluginLimit));
    }
    ++m_pluginCount;
    if (!m_launchedThisBoot) {
      ++m_total;
      m_totalWrittenAt = m_t;
      m_launchedThisBoot = true;
    }
  }

  void FlowEnded() {
    m_flowEndT = m_t;
    m_flowEnded = true;
  }

  // The launcher's daily timer clears the day's count one day after a start, once.
  void DailyTimer() {
    if (m_timerAt >= 0 && m_t >= m_timerAt) {
      m_total = 0;
      m_timerAt = -1;
    }
  }

  // --- probes ---------------------------------------------------------------------------------

  void Expect(const Json::Value& v) {
    const std::string label = v.get("label", "").asString();
    const bool ok = v["ok"].asBool();
    if (label == kProbeState) {
      m_lastState = ok ? 6 : v["seen"].asInt();
      if (m_event.open) EventVerdict();
    } else if (label == kProbeDriver) {
      const Json::Value& d = v["seen"];
      const bool loaded = d["loaded"].asBool();
      const bool protect = d["protect"].asBool();
      m_lastQueued = d["queued"].asInt64();
      m_lastProtecting = loaded && protect;
      if (m_lastState == 0 && (!loaded || !protect)) {
        Violate(std::string("state 0 but the driver is ") + (loaded ? "loaded without protection" : "not loaded"));
      }
      if (m_lastState == 3 && loaded) Violate("state 3 but the driver is loaded");
      // Only this module loads the driver, and once it has, the state says where the driver
      // stands: "nothing set up yet" while it protects means that its events and switches no
      // longer reach it.
      if ((m_lastState == 1 || m_lastState == 2) && loaded && protect) {
        Violate("state " + std::to_string(m_lastState) + " but the driver is loaded and protecting");
      }
    } else if (label == kProbeLock) {
      if (ok) {
        m_staleLock = false;
      } else if (!m_staleLock && !m_removeFaulted) {
        Violate("the lock file is held after the flows have ended");
      }
    } else if (!ok) {
      Violate("expectation failed: " + v["expected"].toStyledString());
    }
  }

  void EventVerdict() {
    EventCheck e = m_event;
    m_event.open = false;
    if (e.failed || !e.protecting || !m_loopReached || !m_working) return;
    if (!m_faultApis.empty() || e.queuedBefore > 30) return;
    ++m_v.eventsChecked;
    if (!e.reached) Violate("a driver event queued with protection on did not reach the server within 90 s");
  }

  void Error(const Json::Value& v) {
    const std::string text = v["text"].asString();
    if (m_event.open && v.isMember("step")) m_event.failed = true;
    const bool soft = m_label == kSoft || m_label == kEventCheck;
    if (!v.isMember("step") || Contains(text, "host process") || Contains(text, "hangs") || !soft) {
      Violate(text);
    }
  }

  void MtInfo(const Json::Value& v) {
    if (v["values"].isMember("self_guard_thread_hang")) Violate("the main thread is reported hung");
  }

  struct EventCheck {
    bool open = false;
    bool failed = false;
    bool protecting = false;  // the driver loaded and protecting as the event was queued
    long long queuedBefore = 0;
    long long t = 0;
    std::string file;
    bool reached = false;
  };

  Verdict m_v;
  long long m_t = 0;
  long long m_stepT = 0;
  long long m_flowEndT = 0;  // when the last flow ended in this step (its start, when none did)
  bool m_flowEnded = false;
  int m_step = 0;
  int m_boot = 1;
  std::string m_label;
  std::string m_lastAction;
  std::string m_after;
  std::set<std::string> m_faultApis;
  long long m_mode = 0;

  std::map<std::string, std::string> m_pendingTasks;  // cmd_idx -> task id, this step
  std::set<std::string> m_generated, m_accepted, m_outstanding;
  std::map<std::string, int> m_answers;
  bool m_working = false;
  bool m_loopReached = false;
  bool m_handlersRegistered = false;

  int m_lastState = -1;
  long long m_lastQueued = 0;
  bool m_lastProtecting = false;
  bool m_staleLock = false;
  bool m_removeFaulted = false;  // a file removal made to fail in this boot
  bool m_startedInBoot = false;  // StartWork was called in this boot
  bool m_markerMayBeLeft = false;  // a clean-shutdown marker from before the last boot may be there
  bool m_markerUndated = false;    // ... and the launcher could not date it
  EventCheck m_event;

  // The launch bookkeeping as the module keeps it in files.
  bool m_launchedThisBoot = false;
  bool m_rebooted = false;  // the launcher's last verdict: up for less than five minutes
  int m_total = 0;
  long long m_totalWrittenAt = -1;
  long long m_timerAt = -1;
  int m_pluginCount = 0;
  int m_pluginLimit = 0;
  bool m_resetPending = false;
  int m_resetCount = 0;
};

}  // namespace

Verdict CheckTranscript(const std::string& transcript, const std::string& stderrText, int exitStatus) {
  return CChecker().Run(transcript, stderrText, exitStatus);
}

}  // namespace sgsoak
