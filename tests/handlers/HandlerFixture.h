// A fresh machine with the worker, for the server message handlers: what they logged, and the
// tasks they left on the worker's queue, read back through the worker's answers.
#pragma once

#include <json/json.h>

#include <functional>
#include <string>
#include <vector>

#include "SelfGuardUtil/SelfGuardFlags.h"
#include "runtime/SelfGuardWorker.h"
#include "tests/support/ModuleFixture.h"

namespace handlertest {

// One answer of the worker's DoTasks.
struct TaskResult {
  std::string taskId;
  std::string cmdIdx;
  std::string cmdType;
  int errCode = 0;
  std::string errMsg;
};

inline std::string Base64(const std::string& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) |
                 (static_cast<uint8_t>(bytes[i + 1]) << 8) | static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

inline std::string Compact(const Json::Value& v) {
  std::string text = Json::FastWriter().write(v);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// `depth` nested arrays, closed or left open.
inline std::string NestedArrays(size_t depth, bool closed) {
  std::string text(depth, '[');
  if (closed) text.append(depth, ']');
  return text;
}

// The content of a table case. Texts of several MB are made only by the case that runs, not
// whenever a test program lists its cases.
struct Content {
  Content(std::string text) : make([text] { return text; }) {}
  Content(const char* text) : Content(std::string(text)) {}
  std::function<std::string()> make;
};

inline Content Lazy(std::function<std::string()> make) {
  Content c("");
  c.make = std::move(make);
  return c;
}

class HandlerFixture : public ModuleFixture {
 protected:
  void SetUp() override {
    ModuleFixture::SetUp();
    m_pWorker = CSingleton<CSelfGuardWorker>::NewInstance();
    // The worker's own start-up lines are not the handler's.
    hostref::ClearLog();
  }
  void TearDown() override {
    if (m_pWorker != nullptr) CSingleton<CSelfGuardWorker>::RemoveInstance();
    ModuleFixture::TearDown();
  }

  void RemoveWorker() {
    CSingleton<CSelfGuardWorker>::RemoveInstance();
    m_pWorker = nullptr;
  }

  // Every log line as "<level> <text>", in order.
  static std::vector<std::string> Logs() {
    std::vector<std::string> out;
    for (const auto& line : hostref::LogLines()) {
      out.push_back(std::to_string(line.level) + " " + line.text);
    }
    return out;
  }

  // Runs what is queued and returns the worker's answers, in order.
  std::vector<TaskResult> RunQueuedTasks() {
    hostref::ClearSentMessages();
    m_pWorker->DoTasks();
    return ResultsSent();
  }

  static std::vector<TaskResult> ResultsSent() {
    std::vector<TaskResult> out;
    for (const auto& m : hostref::SentMessagesOf("T_MSG_PLUGIN_RTAP_RSP_KYRSECGUARD")) {
      Json::Value v;
      Json::Reader reader;
      EXPECT_TRUE(reader.parse(m.content, v)) << m.content;
      const Json::Value& info = v["check_msg"][0]["execinfo"][0];
      TaskResult r;
      r.taskId = v["task_id"].asString();
      r.cmdIdx = v["cmd_idx"].asString();
      r.cmdType = info["cmdType"].asString();
      r.errCode = info["errCode"].asInt();
      r.errMsg = info["errMsg"].asString();
      out.push_back(r);
    }
    return out;
  }

  CSelfGuardWorker* m_pWorker = nullptr;
};

}  // namespace handlertest
