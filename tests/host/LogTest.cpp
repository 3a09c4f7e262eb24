// The log: line format in memory and in the file, long texts, the sink.
#include "host/LogMessage.h"

#include <string>
#include <thread>
#include <vector>

#include "HostFixture.h"

namespace hosttest {
namespace {

using qvt::CLogMessage;

class HostLogTest : public HostTest {
 protected:
  hostref::HostSetup MakeSetup() override {
    hostref::HostSetup setup;
    setup.logFile = m_dir + "/agent.log";
    return setup;
  }
};

TEST_F(HostLogTest, LinesCarryClockTimeLevelAndSourceInMemoryAndFile) {
  qvt::CClock::Advance(3600 * 1000 + 1234);
  CLogMessage::GetInstance()->log(qvt::QVT_LOG_WARN, "/src/handlers/PolicyHandler.cpp", 42,
                                  "value %d of %s", 7, "policy");
  qvt::CClock::Advance(5);
  CLogMessage::GetInstance()->WriteLogMessage("ready", qvt::QVT_LOG_INFO);

  std::vector<hostref::LogLine> lines = hostref::LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].wallMs, kStartWall + 3601234);
  EXPECT_EQ(lines[0].level, qvt::QVT_LOG_WARN);
  EXPECT_EQ(lines[0].file, "PolicyHandler.cpp");
  EXPECT_EQ(lines[0].line, 42);
  EXPECT_EQ(lines[0].text, "value 7 of policy");
  EXPECT_EQ(lines[1].text, "ready");

  EXPECT_EQ(FileContent(m_dir + "/agent.log"),
            "2025-12-01 09:00:01.234 [WARN] PolicyHandler.cpp:42 value 7 of policy\n"
            "2025-12-01 09:00:01.239 [INFO] ready\n");

  // A name the caller gives, folder and all, is logged as it stands.
  CLogMessage::GetInstance()->log(qvt::QVT_LOG_INFO, "kernel\\SecGuardFilterUser.cpp", 7, "x");
  EXPECT_EQ(hostref::LogLines().back().file, "kernel\\SecGuardFilterUser.cpp");

  EXPECT_TRUE(hostref::HasLog("of policy"));
  EXPECT_TRUE(hostref::HasLog("of policy", qvt::QVT_LOG_WARN));
  EXPECT_FALSE(hostref::HasLog("of policy", qvt::QVT_LOG_INFO));
  EXPECT_FALSE(hostref::HasLog("absent"));
  hostref::ClearLog();
  EXPECT_TRUE(hostref::LogLines().empty());
}

TEST_F(HostLogTest, LongTextIsWrittenWhole) {
  std::string big(100000, 'x');
  big += "END";
  CLogMessage::GetInstance()->log(qvt::QVT_LOG_DEBUG, __FILE__, __LINE__, "[%s]", big.c_str());
  ASSERT_EQ(hostref::LogLines().size(), 1u);
  EXPECT_EQ(hostref::LogLines()[0].text, "[" + big + "]");
  std::string file = FileContent(m_dir + "/agent.log");
  EXPECT_NE(file.find(big + "]\n"), std::string::npos);
}

// A line reads as printf writes it, whichever way the format is put together: a plain "%s",
// other conversions, texts longer than a first buffer.
TEST_F(HostLogTest, LinesReadAsPrintfWritesThem) {
  const std::string big = std::string(5000, 'y') + "END";
  auto last = [] { return hostref::LogLines().back().text; };
  auto log = [](const char* fmt, auto... args) {
    CLogMessage::GetInstance()->log(qvt::QVT_LOG_INFO, __FILE__, __LINE__, fmt, args...);
  };
  log("driver event : %s", "{}\n");
  EXPECT_EQ(last(), "driver event : {}\n");
  log("%s", "");
  EXPECT_EQ(last(), "");
  log("%s tail", big.c_str());
  EXPECT_EQ(last(), big + " tail");
  log("%d:%s", 7, big.c_str());
  EXPECT_EQ(last(), "7:" + big);
  log("100%% %s", "done");
  EXPECT_EQ(last(), "100% done");
  log("[%5s|%-3s]", "ab", "c");
  EXPECT_EQ(last(), "[   ab|c  ]");
  log("%s and %s", "one", "two");
  EXPECT_EQ(last(), "one and two");
  log("no conversion");
  EXPECT_EQ(last(), "no conversion");
  // A string that itself holds conversions is taken as it stands; a null one reads as printf
  // writes it; a "%%" next to the "%s", a precision or a "%s" at either end go either way.
  log("driver event : %s", "100% %s %d");
  EXPECT_EQ(last(), "driver event : 100% %s %d");
#if defined(__GNUC__) && !defined(__clang__)
  // The null argument is what the line is about; GCC's optimised builds warn of it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-overflow"
#endif
  log("value %s.", static_cast<const char*>(nullptr));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  EXPECT_EQ(last(), "value (null).");
  log("%s%%", "50");
  EXPECT_EQ(last(), "50%");
  log("[%.2s]", "abcdef");
  EXPECT_EQ(last(), "[ab]");
  log("%s", "only");
  EXPECT_EQ(last(), "only");
  log("end %s", "");
  EXPECT_EQ(last(), "end ");
}

TEST_F(HostLogTest, SinkSeesEveryLineOnTheWritersThread) {
  std::vector<std::pair<std::string, std::thread::id>> seen;
  std::mutex m;
  hostref::SetLogSink([&](const hostref::LogLine& line) {
    std::lock_guard<std::mutex> lk(m);
    seen.emplace_back(line.text, std::this_thread::get_id());
  });
  CLogMessage::GetInstance()->log(qvt::QVT_LOG_INFO, __FILE__, __LINE__, "main");
  std::thread::id otherId;
  qvt::CClockEvent done;
  std::thread other = qvt::CClock::SpawnThread(
      [&] {
        otherId = std::this_thread::get_id();
        CLogMessage::GetInstance()->WriteLogMessage("other", qvt::QVT_LOG_ERROR);
      },
      &done);
  qvt::CClock::Join(other, done);

  std::lock_guard<std::mutex> lk(m);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("main"), std::this_thread::get_id()));
  EXPECT_EQ(seen[1], std::make_pair(std::string("other"), otherId));
}

TEST_F(HostLogTest, SinkMayLogItself) {
  // A sink that logs must not deadlock: it is called without the log's lock.
  int calls = 0;
  hostref::SetLogSink([&](const hostref::LogLine& line) {
    ++calls;
    if (line.text == "first") CLogMessage::GetInstance()->WriteLogMessage("echo", qvt::QVT_LOG_INFO);
  });
  CLogMessage::GetInstance()->WriteLogMessage("first", qvt::QVT_LOG_INFO);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(hostref::HasLog("echo"));
}

}  // namespace
}  // namespace hosttest
