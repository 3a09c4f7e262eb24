// A suite: many scenarios run in parallel, each on a machine of its own, with a summary line
// and, when asked, a JUnit XML report and the kept transcripts of those that fail.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

namespace sgsim {

// The scenario files of `paths`: a file as it is, a folder's *.json files found recursively and
// sorted by path. False with *problem when a path is neither.
bool ListScenarioFiles(const std::vector<std::string>& paths, std::vector<std::string>* files, std::string* problem);

// What one scenario of a suite came to, for the report.
struct SuiteCase {
  std::string path;        // as listed
  std::string name;        // the scenario's "name", or empty
  bool invalid = false;
  std::string error;       // invalid: why
  int status = 0;
  double wallSeconds = 0;
  int64_t virtualMs = 0;
  int expectations = 0;
  int failed = 0;
  std::vector<std::string> failures;
  std::vector<std::string> failureContext;  // per failure: the transcript lines around it
  std::string transcript;  // the human transcript of a failing scenario
};

// The JUnit XML report of a suite: one test suite per scenario file, holding its one test case,
// its wall time and, as properties, its virtual time and counts.
std::string JunitReport(const std::vector<SuiteCase>& cases, double wallSeconds, const std::string& timestamp);

// Text made safe for an XML 1.0 attribute value (and so for character data too).
std::string XmlEscape(const std::string& text);

// Wall seconds as the reports print them ("1.234").
std::string SuiteSeconds(double s);

}  // namespace sgsim
