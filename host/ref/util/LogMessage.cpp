// The log: lines kept in memory for the control side and, when set up, appended to a file.
#include "host/LogMessage.h"


#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

#include "host/Clock.h"
#include "host/ref/util/HostPlatform.h"
#include "host/ref/util/UtilControl.h"

namespace qvt {

namespace {

struct LogState {
  std::mutex m;
  std::deque<hostref::LogLine> lines;
  FILE* file = nullptr;
  std::function<void(const hostref::LogLine&)> sink;
};

// Never destroyed: threads may still log while the process exits.
LogState& L() {
  static LogState* s = new LogState;
  return *s;
}

const char* LevelName(int level) {
  switch (level) {
    case QVT_LOG_FATAL: return "FATAL";
    case QVT_LOG_ERROR: return "ERROR";
    case QVT_LOG_WARN: return "WARN";
    case QVT_LOG_INFO: return "INFO";
    case QVT_LOG_DEBUG: return "DEBUG";
    default: return nullptr;
  }
}

// Callers name their source as they want it logged ("kernel\\SecGuardFilterUser.cpp"); only an
// absolute __FILE__ loses the build's directories.
std::string BaseName(const char* file) {
  if (file == nullptr) return std::string();
  std::string path(file);
  if (path.empty() || path[0] != '/') return path;
  return path.substr(path.find_last_of('/') + 1);
}

// The text of a format whose one conversion is a plain "%s" of a string, put together without
// vsnprintf, which copies the string a character at a time: the longest lines (a whole message)
// are of this kind. False for any other format, and for a null string ("(null)" to vsnprintf).
bool OneStringFormat(const char* fmt, va_list ap, std::string* out) {
  const char* conversion = nullptr;
  for (const char* p = fmt; *p != 0; ++p) {
    if (*p != '%') continue;
    if (conversion != nullptr || p[1] != 's') return false;
    conversion = p++;
  }
  if (conversion == nullptr) return false;
  const char* arg = va_arg(ap, const char*);
  if (arg == nullptr) return false;
  out->assign(fmt, static_cast<size_t>(conversion - fmt));
  out->append(arg);
  out->append(conversion + 2);
  return true;
}

void Write(int level, std::string file, int line, std::string text) {
  hostref::LogLine entry;
  entry.wallMs = CClock::WallMs();
  entry.level = level;
  entry.file = std::move(file);
  entry.line = line;
  entry.text = std::move(text);

  LogState& s = L();
  std::function<void(const hostref::LogLine&)> sink;
  {
    std::lock_guard<std::mutex> lk(s.m);
    if (s.file != nullptr) {
      std::string out = qvtref::FormatLogLine(entry);
      out += '\n';
      std::fwrite(out.data(), 1, out.size(), s.file);
      std::fflush(s.file);
    }
    sink = s.sink;
    // The line is copied only for a sink, which sees it after the lock is let go.
    if (sink) {
      s.lines.push_back(entry);
    } else {
      s.lines.push_back(std::move(entry));
    }
    while (s.lines.size() > qvtref::kMaxLogLines) s.lines.pop_front();
  }
  if (sink) sink(entry);
}

}  // namespace

CLogMessage* CLogMessage::GetInstance() {
  static CLogMessage instance;
  return &instance;
}

void CLogMessage::log(QvtLogLevel level, const char* file, int line, const char* fmt, ...) {
  if (level == QVT_LOG_OFF || fmt == nullptr) return;
  std::string text;
  {
    va_list probe;
    va_start(probe, fmt);
    const bool done = OneStringFormat(fmt, probe, &text);
    va_end(probe);
    if (done) {
      Write(level, BaseName(file), line, std::move(text));
      return;
    }
  }
  // Formatted once into a buffer that holds nearly every line; only a longer one is formatted
  // again at its size. (Sizing first with a null buffer costs as much as formatting.)
  char small[2048];
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(small, sizeof(small), fmt, ap);
  va_end(ap);
  if (n > 0 && static_cast<size_t>(n) < sizeof(small)) {
    text.assign(small, static_cast<size_t>(n));
  } else if (n > 0) {
    text.resize(static_cast<size_t>(n));
    std::vsnprintf(&text[0], text.size() + 1, fmt, again);
  }
  va_end(again);
  Write(level, BaseName(file), line, std::move(text));
}

void CLogMessage::WriteLogMessage(const std::string& text, QvtLogLevel level) {
  if (level == QVT_LOG_OFF) return;
  Write(level, std::string(), 0, text);
}

}  // namespace qvt

namespace qvtref {

std::string FormatLogLine(const hostref::LogLine& line) {
  int64_t secs = line.wallMs / 1000;
  int64_t ms = line.wallMs % 1000;
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  time_t t = static_cast<time_t>(secs);
  struct tm tmv {};
  qvtref::UtcTime(t, &tmv);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tmv);
  char msText[8];
  std::snprintf(msText, sizeof(msText), ".%03d", static_cast<int>(ms));

  std::string out = stamp;
  out += msText;
  out += " [";
  const char* name = qvt::LevelName(line.level);
  out += name != nullptr ? std::string(name) : std::to_string(line.level);
  out += "] ";
  // A ready-made text (WriteLogMessage) has no source position.
  if (!line.file.empty()) {
    out += line.file;
    out += ':';
    out += std::to_string(line.line);
    out += ' ';
  }
  out += line.text;
  return out;
}

std::vector<hostref::LogLine> LogSnapshot() {
  qvt::LogState& s = qvt::L();
  std::lock_guard<std::mutex> lk(s.m);
  return std::vector<hostref::LogLine>(s.lines.begin(), s.lines.end());
}

bool LogContains(const std::string& part, int level) {
  qvt::LogState& s = qvt::L();
  std::lock_guard<std::mutex> lk(s.m);
  for (const hostref::LogLine& l : s.lines) {
    if ((level < 0 || l.level == level) && l.text.find(part) != std::string::npos) return true;
  }
  return false;
}

void LogClear() {
  qvt::LogState& s = qvt::L();
  std::lock_guard<std::mutex> lk(s.m);
  s.lines.clear();
}

void LogSetSink(std::function<void(const hostref::LogLine&)> sink) {
  qvt::LogState& s = qvt::L();
  std::lock_guard<std::mutex> lk(s.m);
  s.sink = std::move(sink);
}

void LogCloseFile() {
  qvt::LogState& s = qvt::L();
  std::lock_guard<std::mutex> lk(s.m);
  if (s.file != nullptr) std::fclose(s.file);
  s.file = nullptr;
}

// Called by ConfigureUtil.
void LogOpenFile(const std::string& hostPath) {
  LogCloseFile();
  if (hostPath.empty()) return;
  FILE* f = std::fopen(hostPath.c_str(), "ab");
  if (f == nullptr) {
    std::fprintf(stderr, "reference host: cannot open log file %s\n", hostPath.c_str());
    return;
  }
  qvt::LogState& s = qvt::L();
  std::lock_guard<std::mutex> lk(s.m);
  s.file = f;
}

}  // namespace qvtref
