#include "sim/Transcript.h"

#include "sim/Duration.h"
#include "sim/JsonText.h"

namespace sgsim {

CTranscript::CTranscript(FILE* out, bool json, int64_t scenarioStartWallMs)
    : m_out(out), m_json(json), m_startWallMs(scenarioStartWallMs) {}

void CTranscript::Write(int64_t wallMs, const std::string& kind, const Fields& fields, const std::string& human) {
  const int64_t t = wallMs - m_startWallMs;
  std::string line;
  if (m_json) {
    line = "{\"t\":" + std::to_string(t) + ",\"boot\":" + std::to_string(m_boot) + ",\"kind\":" + QuoteJson(kind);
    for (const auto& field : fields) line += "," + QuoteJson(field.first) + ":" + CompactJson(field.second);
    line += "}";
  } else {
    line = FormatClock(t) + " [" + std::to_string(m_boot) + "] " + human;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), m_out);
  // A host process that dies must not take the lines before it along.
  std::fflush(m_out);
}

void CTranscript::Flush() { std::fflush(m_out); }

std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace sgsim
