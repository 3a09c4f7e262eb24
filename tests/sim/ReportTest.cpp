// What the suite's reports are built from: the scenario files a suite finds, text made safe for
// the JUnit XML, and the progress line kept apart from the transcript.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "SimSupport.h"
#include "sim/Suite.h"
#include "sim/Transcript.h"

namespace {

TEST(SimSuiteFilesTest, FoldersAreSearchedRecursivelyForScenariosInPathOrder) {
  char tmpl[] = "/tmp/sg-suite-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::filesystem::create_directories(dir + "/sub/deeper");
  for (const char* name : {"/b.json", "/sub/deeper/a.json", "/sub/c.json", "/notes.txt", "/sub/x.json.bak"}) {
    std::ofstream(dir + name) << "{}";
  }
  std::vector<std::string> files;
  std::string problem;
  // A file named again, directly or through its folder, runs once.
  ASSERT_TRUE(sgsim::ListScenarioFiles({dir, dir + "/b.json", dir + "/sub/../b.json"}, &files, &problem)) << problem;
  EXPECT_EQ(files, (std::vector<std::string>{dir + "/b.json", dir + "/sub/c.json", dir + "/sub/deeper/a.json"}));

  files.clear();
  EXPECT_FALSE(sgsim::ListScenarioFiles({dir + "/sub/deeper/none"}, &files, &problem));
  EXPECT_EQ(problem, dir + "/sub/deeper/none: no such file or folder");
  std::filesystem::remove_all(dir + "/sub");
  std::filesystem::remove(dir + "/b.json");
  EXPECT_FALSE(sgsim::ListScenarioFiles({dir}, &files, &problem));
  EXPECT_EQ(problem, "no scenario files (*.json) in " + dir);
  std::filesystem::remove_all(dir);
}

struct XmlCase {
  const char* name;
  std::string text;
  std::string escaped;
};

class SimXmlEscapeTest : public ::testing::TestWithParam<XmlCase> {};

TEST_P(SimXmlEscapeTest, GivesTextAnXmlReaderTakes) { EXPECT_EQ(sgsim::XmlEscape(GetParam().text), GetParam().escaped); }

const std::string kReplacement = "\xEF\xBF\xBD";
INSTANTIATE_TEST_SUITE_P(
    Cases, SimXmlEscapeTest,
    ::testing::Values(XmlCase{"Markup", "a<b>&\"c\"", "a&lt;b&gt;&amp;&quot;c&quot;"},
                      XmlCase{"LineEndsInAnAttribute", "a\nb\tc\rd", "a&#10;b&#9;c&#13;d"},
                      XmlCase{"ControlCharacters", std::string("a\x01\x1b[Kb\0c", 8), "a" + kReplacement + kReplacement + "[Kb" + kReplacement + "c"},
                      XmlCase{"Utf8Kept", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
                      XmlCase{"Windows1252Byte", "\xE9t\xE9", kReplacement + "t" + kReplacement},
                      XmlCase{"Overlong", "\xC0\xAF", kReplacement + kReplacement},
                      XmlCase{"Surrogate", "\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
                      XmlCase{"NotACharacter", "\xEF\xBF\xBE", kReplacement + kReplacement + kReplacement},
                      XmlCase{"CutShort", "ab\xE2\x82", "ab" + kReplacement + kReplacement}),
    [](const ::testing::TestParamInfo<XmlCase>& info) { return std::string(info.param.name); });

TEST(SimJunitReportTest, AFailureCarriesItsTextAndTheTranscriptKeepsItsLineEnds) {
  sgsim::SuiteCase failed;
  failed.path = "tests/scenarios/fails-x.json";
  failed.status = 1;
  failed.expectations = 2;
  failed.failed = 1;
  failed.virtualMs = 90061001;
  failed.failures = {"step 2: expected {\"state\":0}; seen state 2"};
  failed.failureContext = {"00:00:00.000 [1] step 2: expect <x>\n"};
  failed.transcript = "line one\nline \x01two\n";
  sgsim::SuiteCase invalid;
  invalid.path = "bad.json";
  invalid.invalid = true;
  invalid.status = 2;
  invalid.error = "bad.json:1:2: steps: missing";
  const std::string xml = sgsim::JunitReport({failed, invalid}, 1.5, "2026-12-25T10:00:00");
  EXPECT_NE(xml.find("<testsuites name=\"selfguard-sim\" tests=\"2\" failures=\"1\" errors=\"1\" time=\"1.500\">"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<property name=\"virtualTime\" value=\"1d 01:01:01.001\"/>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<testcase name=\"fails-x\" classname=\"tests.scenarios\" time=\"0.000\">"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<failure message=\"step 2: expected {&quot;state&quot;:0}; seen state 2\" type=\"expectation\">"
                     "FAIL step 2: expected {\"state\":0}; seen state 2\n00:00:00.000 [1] step 2: expect &lt;x&gt;\n"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<system-out>line one\nline " + kReplacement + "two\n</system-out>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<testcase name=\"bad\" classname=\"scenarios\" time=\"0.000\">\n      <error message=\"bad.json:1:2: steps: missing\""),
            std::string::npos)
      << xml;
}

TEST(SimProgressTest, TheProgressLineIsTakenAwayBeforeAnyTranscriptLine) {
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  sgsim::ShowProgress(err, "selfguard-sim: 1d 00:00:00.000 boot 1, step 3 of 9");
  sgsim::CTranscript transcript(out, false, 0);
  transcript.Write(1000, "note", {}, "  note: x");
  transcript.Write(2000, "note", {}, "  note: y");
  EXPECT_EQ(ReadAll(err), "\rselfguard-sim: 1d 00:00:00.000 boot 1, step 3 of 9\x1b[K\r\x1b[K");
  EXPECT_EQ(ReadAll(out), "00:00:01.000 [1]   note: x\n00:00:02.000 [1]   note: y\n");
  std::fclose(out);
  std::fclose(err);
}

TEST(SimProgressTest, IsNotShownWhenOutputIsNotATerminal) {
  // The tests' output is a file: a long wait shows nothing on it.
  SimRun run = RunSim(R"({"steps": [{"start": {}}, {"wait": "3d"}]})");
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out.find('\r'), std::string::npos);
}

}  // namespace
