#include "sim/Transcript.h"

#include "sim/BootProcess.h"
#include "sim/Duration.h"
#include "sim/JsonText.h"

namespace sgsim {

CTranscript::CTranscript(FILE* out, bool json, int64_t scenarioStartWallMs)
    : m_out(out), m_json(json), m_startWallMs(scenarioStartWallMs) {}

namespace {

FILE* g_progressOut = nullptr;  // where a progress line stands, if one does

}  // namespace

void ShowProgress(FILE* err, const std::string& text) {
  // On a terminal the line is cut to its width (less one column, so that it never wraps): a
  // wrapped line is not overwritten by the next and leaves its rows above.
  std::string shown = text;
  const int columns = TerminalColumns(err);
  if (columns > 1) {
    const size_t room = static_cast<size_t>(columns) - 1u;
    size_t characters = 0;
    for (size_t i = 0; i < shown.size(); ++i) {
      if ((static_cast<unsigned char>(shown[i]) & 0xC0) == 0x80) continue;  // within a character
      if (characters++ == room) {
        shown.erase(i);
        break;
      }
    }
  }
  std::string line = "\r" + shown + "\x1b[K";
  std::fwrite(line.data(), 1, line.size(), err);
  std::fflush(err);
  g_progressOut = err;
}

void ClearProgress() {
  if (g_progressOut == nullptr) return;
  std::fputs("\r\x1b[K", g_progressOut);
  std::fflush(g_progressOut);
  g_progressOut = nullptr;
}

std::string CTranscript::JsonLine(int64_t wallMs, const std::string& kind, const Fields& fields) const {
  std::string line = "{\"t\":" + std::to_string(wallMs - m_startWallMs) + ",\"boot\":" + std::to_string(m_boot) +
                     ",\"kind\":" + QuoteJson(kind);
  for (const auto& field : fields) line += "," + QuoteJson(field.first) + ":" + CompactJson(field.second);
  return line;
}

void CTranscript::Write(int64_t wallMs, const std::string& kind, const Fields& fields, const std::string& human) {
  ClearProgress();
  const int64_t t = wallMs - m_startWallMs;
  std::string line;
  if (m_json) {
    line = JsonLine(wallMs, kind, fields) + "}";
  } else {
    line = FormatClock(t) + " [" + std::to_string(m_boot) + "] " + human;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), m_out);
  // A host process that dies must not take the lines before it along.
  std::fflush(m_out);
  if (m_record != nullptr) {
    const std::string record = JsonLine(wallMs, kind, fields) + ",\"text\":" + QuoteJson(human) + "}\n";
    std::fwrite(record.data(), 1, record.size(), m_record);
    std::fflush(m_record);
  }
}

void CTranscript::Record(int64_t wallMs, const std::string& kind, const Fields& fields) {
  if (m_record == nullptr) return;
  const std::string record = JsonLine(wallMs, kind, fields) + "}\n";
  std::fwrite(record.data(), 1, record.size(), m_record);
  std::fflush(m_record);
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
