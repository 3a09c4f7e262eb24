// The transcript: one line per thing that happened, in time order, human readable or as JSON
// Lines. Every line carries the virtual time since the scenario began and the boot it belongs
// to.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace sgsim {

typedef std::vector<std::pair<std::string, Json::Value>> Fields;

class CTranscript {
 public:
  CTranscript(FILE* out, bool json, int64_t scenarioStartWallMs);

  // Every line goes to `record` too, as JSON with the human text added as "text", for the
  // reports made after a run (JUnit, the timeline page). nullptr: none.
  void SetRecord(FILE* record) { m_record = record; }
  void SetBoot(int boot) { m_boot = boot; }
  int Boot() const { return m_boot; }
  bool IsJson() const { return m_json; }

  // One line: in JSON Lines {"t":..,"boot":..,"kind":..} and then `fields` in order; in the
  // human form the time, the boot and `human`.
  void Write(int64_t wallMs, const std::string& kind, const Fields& fields, const std::string& human);

  // A line for the record alone (what the reports draw but the transcript does not show).
  void Record(int64_t wallMs, const std::string& kind, const Fields& fields);

  void Flush();

 private:
  std::string JsonLine(int64_t wallMs, const std::string& kind, const Fields& fields) const;

  FILE* m_out;
  FILE* m_record = nullptr;
  bool m_json;
  int64_t m_startWallMs;
  int m_boot = 1;
};

// The progress line of a long run, on a terminal: shown on `err` in place of the one before,
// and taken away before any other output so that it never mixes with the transcript.
void ShowProgress(FILE* err, const std::string& text);
void ClearProgress();

// A text on one line for the human transcript: line ends and other control characters are
// shown as escapes.
std::string OneLine(const std::string& text);

}  // namespace sgsim
