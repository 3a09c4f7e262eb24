// A scenario that cannot run is refused before anything runs, with exit status 2 and a message
// that names the step and the member.
#include <gtest/gtest.h>

#include "SimSupport.h"
#include "sim/JsonText.h"
#include "sim/Scenario.h"

namespace {

struct BadScenario {
  const char* name;
  std::string text;
  const char* message;  // the whole message ParseScenario gives, or its beginning (ending in "...")
  const char* at = nullptr;  // "LINE:COLUMN" of the error, when the case pins it
};

void ExpectMessage(const std::string& seen, const std::string& expected) {
  if (expected.size() > 3 && expected.compare(expected.size() - 3, 3, "...") == 0) {
    EXPECT_EQ(seen.substr(0, expected.size() - 3), expected.substr(0, expected.size() - 3)) << seen;
  } else {
    EXPECT_EQ(seen, expected);
  }
}

class SimScenarioErrorsTest : public ::testing::TestWithParam<BadScenario> {};

TEST_P(SimScenarioErrorsTest, NamesTheStepAndTheMember) {
  try {
    sgsim::ParseScenario(GetParam().text);
    ADD_FAILURE() << "accepted";
  } catch (const sgsim::ScenarioError& e) {
    ExpectMessage(e.what(), GetParam().message);
    if (GetParam().at != nullptr) {
      EXPECT_EQ(std::to_string(e.Line()) + ":" + std::to_string(e.Column()), GetParam().at);
    }
    EXPECT_GT(e.Line(), 0) << "every error has a place";
  }
}

const BadScenario kBad[] = {
    {"InvalidJsonInAStep",
     "{\"steps\": [\n  {\"start\": {}},\n  {\"wait\": \"1s\"},\n  {\"server\": {\"type\": \"T\", \"content\": {\"a\": 1,}}}\n]}",
     "step 3: server.content: invalid JSON: Missing a name for object member", "4:47"},
    {"InvalidJsonBetweenSteps", "{\"steps\": [{\"start\": {}} {\"stop\": {}}]}", "step 1: invalid JSON: Missing a comma or ']' after an array element", "1:26"},
    {"InvalidJsonInTheMachine", "{\"machine\": {\"os\": {\"major\": 10,, }}, \"steps\": []}", "machine.os: invalid JSON: Missing a name for object member", "1:33"},
    {"MemberNamedTwice", "{\"steps\": [{\"wait\": \"1s\", \"wait\": \"2s\"}]}",
     "step 1: wait: invalid JSON: member named twice in one object", "1:27"},
    {"TextAfterTheDocument", "{\"steps\": []} {}", "invalid JSON: The document root must not be followed by other values", "1:15"},
    {"MemberNamedTwiceDeepInside", "{\"steps\": [\n  {\"expect\": {\"driver\": {\"loaded\": true,\n    \"loaded\": false}}}]}",
     "step 1: expect.driver.loaded: invalid JSON: member named twice in one object", "3:5"},
    {"KeyWithEscapedQuoteNamedTwice", R"({"steps": [], "a\"b": 1, "a\"b": 2})", "a\"b: invalid JSON: member named twice in one object", "1:26"},
    {"NestedTooDeep", "{\"steps\": [{\"server\": {\"type\": \"T\", \"content\": " + std::string(1000, '[') + std::string(1000, ']') + "}}]}",
     "step 1: server.content...", "1:944"},
    {"NulByte", std::string("{\"steps\": [\0]}", 14), "step 1: invalid JSON: a NUL byte in the text", "1:12"},
    {"MemberErrorOnALaterLine", "{\"steps\": [\n  {\"start\": {}},\n  {\"fault\": {\"api\": \"X\",\n             \"error\": 5, \"times\": \"two\"}}]}",
     "step 2: fault.times: expected a whole number from 0 to 2147483647, got the text \"two\"", "4:35"},
    {"UnknownStepKindAtItsValue", "{\"steps\": [\n  {\"start\": {}},\n    {\"wiat\": \"2s\"}]}", "step 2: unknown step kind \"wiat\"...", "3:14"},
    {"UnknownStepKind", R"({"steps": [{"start": {}}, {"wiat": "2s"}]})",
     "step 2: unknown step kind \"wiat\" (expected one of start, stop, call, server, ipc, driverEvent, wait, reboot, process, file, registry, program, disk, fault or expect)"},
    {"UnknownStepKindWithLabel", R"({"steps": [{"label": "pause", "sleep": "2s"}]})", "step 1 (\"pause\"): unknown step kind \"sleep\"..."},
    {"NoAction", R"({"steps": [{"label": "empty"}]})", "step 1 (\"empty\"): no action; a step holds one of ..."},
    {"TwoActions", R"({"steps": [{"wait": "1s", "start": {}}]})", "step 1: holds two actions, \"start\" and \"wait\"; a step holds one"},
    {"UnknownExpectationKind", R"({"steps": [{"start": {}}, {"expect": {"snet": "T_MSG_CHECK_RSP"}}]})",
     "step 2: expect: unknown expectation kind \"snet\" (expected one of sent, notSent, ipcSent, log, noLog, result, state, mt, mtInfo, service, driver, file, registry, config, called)"},
    {"TwoExpectationKinds", R"({"steps": [{"expect": {"state": 0, "result": true}}]})", "step 1: expect: holds two kinds, \"result\" and \"state\"; an expect holds one"},
    {"ModifierOfAnotherKind", R"({"steps": [{"expect": {"state": 0, "raw": "x"}}]})", "step 1: expect.raw: does not go with state"},
    {"MistypedTimes", R"({"steps": [{"fault": {"api": "StartServiceW", "error": 5, "times": "two"}}]})",
     "step 1: fault.times: expected a whole number from 0 to 2147483647, got the text \"two\""},
    {"MistypedError", R"({"steps": [{"fault": {"api": "StartServiceW", "error": -1}}]})",
     "step 1: fault.error: expected a whole number from 0 to 4294967295, got the number -1"},
    {"MissingType", R"({"steps": [{"server": {"content": {}}}]})", "step 1: server.type: missing (a text)"},
    {"MistypedLabel", R"({"steps": [{"label": 3, "start": {}}]})", "step 1: label: expected a text, got the number 3"},
    {"UnknownMember", R"({"steps": [{"process": {"start": {"path": "C:/x.exe", "pdi": 5}}}]})",
     "step 1: process.start.pdi: unknown member (expected cmdline, parent, path, pid)"},
    {"MalformedWait", R"({"steps": [{"wait": "2 seconds"}]})",
     "step 1: wait: malformed duration \"2 seconds\" (expected a number followed by ms, s, m, h or d, such as \"250ms\" or \"12h\")"},
    {"MalformedWithin", R"({"steps": [{"expect": {"state": 0, "within": "5x"}}]})", "step 1: expect.within: malformed duration \"5x\"..."},
    {"MalformedBootTime", R"({"steps": [{"reboot": {"kind": "crash", "bootTime": "-3s"}}]})", "step 1: reboot.bootTime: malformed duration \"-3s\"..."},
    {"UnknownRebootKind", R"({"steps": [{"reboot": "warm"}]})", "step 1: reboot: expected \"clean\", \"unexpected\" or \"crash\", got \"warm\""},
    {"BugCheckWithoutACrash", R"({"steps": [{"reboot": {"kind": "unexpected", "bugCheck": 209}}]})", "step 1: reboot.bugCheck: only a crash has a bug check"},
    {"EventDataNotBase64", R"({"machine": {"eventLog": [{"id": 7, "data": "%%"}]}, "steps": []})", "machine.eventLog[0].data: not valid Base64"},
    {"EventStringNotText", R"({"machine": {"eventLog": [{"id": 7, "strings": [1]}]}, "steps": []})", "machine.eventLog[0].strings[0]: expected a text, got the number 1"},
    {"UnknownCall", R"({"steps": [{"call": "Uninstall"}]})", "step 1: call: expected IsWork, StartWork, StopWork, ..."},
    {"UnknownOperator", R"({"steps": [{"expect": {"sent": "T", "match": {"a": {"$prefx": "b"}}}}]})",
     "step 1: expect.match: unknown operator $prefx at a (expected $prefix, $contains, $absent or $any)"},
    {"UnknownDriverMember", R"({"steps": [{"expect": {"driver": {"load": true}}}]})", "step 1: expect.driver.load: unknown member (expected loaded, protect, serviceProtect, workMode, servicePid, registryPaths, safePaths, otherPaths or queued)"},
    {"OverlappingRecordFields", R"({"steps": [{"driverEvent": {"type": 10, "file": "x", "targetPid": 5}}]})",
     "step 1: driverEvent.targetPid: fills the same bytes as file (offset 1104); give one of them"},
    {"PathTooLong", "{\"steps\": [{\"driverEvent\": {\"type\": 7, \"path\": \"" + std::string(300, 'a') + "\"}}]}",
     "step 1: driverEvent.path: 300 UTF-16 units, the field holds 259 and its NUL"},
    {"RawOfTheWrongSize", R"({"steps": [{"driverEvent": {"raw": "AAAA"}}]})", "step 1: driverEvent.raw: decodes to 3 bytes, a record has 2144"},
    {"FileWithTwoContents", R"({"steps": [{"file": {"path": "C:/a", "text": "x", "base64": "eA=="}}]})", "step 1: file: give one of text, base64 and scrambled"},
    {"FileOffTheDrives", R"({"steps": [{"file": {"path": "\\\\server\\share\\a", "text": "x"}}]})", "step 1: file.path: expected a path on a drive ..."},
    {"HostPid", R"({"steps": [{"process": {"start": {"path": "C:/x.exe", "pid": 1000}}}]})", "step 1: process.start.pid: 1000 is taken ..."},
    {"Base64HelperWithMore", R"({"steps": [{"server": {"type": "T", "content": {"p": {"$base64": "x", "y": 1}}}}]})",
     "step 1: server.content: {\"$base64\": ...} holds nothing else"},
    {"MachineArch", R"({"machine": {"os": {"arch": "arm64"}}, "steps": []})", "machine.os.arch: expected \"amd64\", \"ia64\" or \"x86\", got \"arm64\""},
    {"MachineNow", R"({"machine": {"now": "yesterday"}, "steps": []})", "machine.now: expected a UTC time such as \"2026-12-01T08:00:00Z\", got \"yesterday\""},
    {"MachineFileAge", R"({"machine": {"files": {"C:/a": {"text": "x", "age": "old"}}}, "steps": []})", "machine.files.C:/a.age: malformed duration \"old\"..."},
    {"MachineServiceState", R"({"machine": {"services": [{"name": "X", "state": "up"}]}, "steps": []})",
     "machine.services[0].state: expected stopped, start_pending, stop_pending, running, continue_pending, pause_pending or paused, got \"up\""},
    {"MachineUnknownMember", R"({"machine": {"freeMB": 5}, "steps": []})", "machine.freeMB: unknown member ..."},
    {"NoSteps", R"({"name": "x"})", "steps: missing (the list of steps)"},
    {"StepsNotAList", R"({"steps": {}})", "steps: expected an array, got an object"},
    {"UnknownTopMember", R"({"stpes": [], "steps": []})", "stpes: unknown member (expected description, machine, name, seed, steps)"},
};

INSTANTIATE_TEST_SUITE_P(Cases, SimScenarioErrorsTest, ::testing::ValuesIn(kBad),
                         [](const ::testing::TestParamInfo<BadScenario>& info) { return std::string(info.param.name); });

TEST(SimScenarioRefusalTest, ExitsWithTwoBeforeAnythingRuns) {
  SimRun run = RunSim(R"({"steps": [{"start": {}}, {"wait": "1s"}, {"expect": {"state": 0, "within": "soon"}}]})");
  EXPECT_EQ(run.exit, 2);
  EXPECT_EQ(run.out, "");  // not even the header: nothing ran
  // FILE:LINE:COLUMN, as editors and compilers write a place.
  EXPECT_NE(run.err.find(".json:1:77: step 3: expect.within: malformed duration \"soon\""), std::string::npos) << run.err;
}

TEST(SimScenarioRefusalTest, AFileThatCannotBeReadIsRefused) {
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  EXPECT_EQ(sgsim::SimMain({"run", "/nonexistent/scenario.json"}, out, err), 2);
  EXPECT_NE(ReadAll(err).find("/nonexistent/scenario.json: cannot be read"), std::string::npos);
  std::fclose(out);
  std::fclose(err);
}

struct BadCommandLine {
  std::vector<std::string> args;
  const char* message;
};

class SimCommandLineTest : public ::testing::TestWithParam<BadCommandLine> {};

TEST_P(SimCommandLineTest, IsRefusedWithStatusTwo) {
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  EXPECT_EQ(sgsim::SimMain(GetParam().args, out, err), 2);
  const std::string text = ReadAll(err);
  EXPECT_NE(text.find(GetParam().message), std::string::npos) << text;
  EXPECT_EQ(ReadAll(out), "");
  std::fclose(out);
  std::fclose(err);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimCommandLineTest,
    ::testing::Values(BadCommandLine{{}, "no command"}, BadCommandLine{{"walk", "x.json"}, "unknown command \"walk\""},
                      BadCommandLine{{"run"}, "run needs a scenario file"},
                      BadCommandLine{{"run", "a.json", "b.json", "--machine-dir", "m"}, "--machine-dir takes one scenario"},
                      BadCommandLine{{"run", "a.json", "b.json", "--html", "t.html"}, "--html draws one scenario"},
                      BadCommandLine{{"run", "a.json", "-j", "0"}, "-j takes a number from 1 to 1024, got \"0\""},
                      BadCommandLine{{"run", "/nonexistent-folder/", "--junit", "r.xml"}, "/nonexistent-folder/: no such file or folder"},
                      BadCommandLine{{"check", "a.json", "--junit", "r.xml"}, "--junit goes with run, not check"},
                      BadCommandLine{{"schema", "x"}, "schema takes nothing after it"},
                      BadCommandLine{{"run", "a.json", "--log-level", "7"}, "--log-level takes a number from 0 to 5, got \"7\""},
                      BadCommandLine{{"run", "a.json", "--seed"}, "--seed needs a value"},
                      BadCommandLine{{"run", "a.json", "--seed", "-4"}, "--seed takes a whole number"},
                      BadCommandLine{{"run", "a.json", "--loud"}, "unknown option --loud"}));

TEST(SimHelpTest, ShowsTheUsage) {
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  EXPECT_EQ(sgsim::SimMain({"--help"}, out, err), 0);
  EXPECT_EQ(ReadAll(out).rfind("usage: selfguard-sim run FILE|DIR... [--json] [--log-level N] [--seed N] [--machine-dir DIR] [--html FILE]\n", 0), 0u);
  std::fclose(out);
  std::fclose(err);
}

}  // namespace

// The member path of a place is found by parsing the text up to it; a place inside a character
// of several bytes cuts the text there, and the encoding check must not read past the cut
// (under ASan a read past it ends the test).
TEST(JsonPathAtTest, APlaceInsideAMultiByteCharacterIsFoundWithinTheText) {
  const std::string text = "{\"name\":\"\xC3\x86r\xC3\xB8\",\"steps\":[{\"wait\":\"\xE2\x82\xAC\"}]}";
  for (size_t offset = 0; offset <= text.size(); ++offset) {
    SCOPED_TRACE(offset);
    (void)sgsim::JsonPathAt(text, offset);
  }
  EXPECT_EQ(sgsim::JsonPathAt(text, text.find("\xE2\x82\xAC") + 1), "steps[0].wait");
}
