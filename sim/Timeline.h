// The timeline page of a run: one self-contained HTML file (no outside resources) that draws the
// run along virtual time (boots and their kind, the module's state, the driver, network
// outages, messages, tasks and results, every expectation) beside the transcript, each mark
// linked to its transcript line.
#pragma once

#include <json/json.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/Scenario.h"

namespace sgsim {

// The lines of a run's record (CTranscript::SetRecord), read back from the start.
std::vector<Json::Value> ReadRecord(FILE* record);
std::vector<Json::Value> ReadRecordFile(const std::string& path);

// The page's HTML.
std::string TimelinePage(const std::string& file, const Scenario& scenario, const std::vector<Json::Value>& record);

// Writes the page to `path`; false with *error when it cannot.
bool WriteTimelinePage(const std::string& path, const std::string& file, const Scenario& scenario,
                       const std::vector<Json::Value>& record, std::string* error);

}  // namespace sgsim
