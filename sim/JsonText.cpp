#include "sim/JsonText.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <cstdio>
#include <set>
#include <vector>

namespace sgsim {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void LineColumn(const std::string& text, size_t offset, int* line, int* column) {
  *line = 1;
  *column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++*line;
      *column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++*column;  // a character, not a UTF-8 continuation byte
    }
  }
}

// Follows RapidJSON's parse of a document to know, at every moment, which member it is in, and
// refuses a key named twice in one object and nesting deeper than jsoncpp reads.
class PathHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, PathHandler> {
 public:
  static constexpr size_t kMaxDepth = 900;

  PathHandler(const std::string& text, const rapidjson::StringStream& stream) : m_text(text), m_stream(stream) {}

  bool Default() {
    BeginValue();
    EndValue();
    return true;
  }
  bool StartObject() { return Open(true); }
  bool StartArray() { return Open(false); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }
  bool Key(const char* str, rapidjson::SizeType length, bool) {
    Frame& f = m_stack.back();
    f.key.assign(str, length);
    f.valueDone = false;
    if (!f.keys.insert(f.key).second) {
      m_problemOffset = KeyStart();
      m_problem = "member named twice in one object";
      m_problemPath = PathAt(std::string::npos);
      return false;
    }
    return true;
  }

  bool HasProblem() const { return !m_problem.empty(); }
  const std::string& Problem() const { return m_problem; }
  size_t ProblemOffset() const { return m_problemOffset; }
  const std::string& ProblemPath() const { return m_problemPath; }

  // The member path where the parse stands when it stopped at `offset`: "steps[2].server"
  // (npos: where it stands, not looking at the text before).
  std::string PathAt(size_t offset) const {
    size_t before = offset < m_text.size() ? offset : m_text.size();
    while (before > 0 && IsSpace(m_text[before - 1])) --before;
    const bool afterComma = offset != std::string::npos && before > 0 && m_text[before - 1] == ',';
    std::string out;
    for (size_t i = 0; i < m_stack.size(); ++i) {
      const Frame& f = m_stack[i];
      const bool last = i + 1 == m_stack.size();
      if (f.object) {
        if (f.key.empty() || (last && (f.valueDone || afterComma))) break;
        if (!out.empty()) out += '.';
        out += f.key;
      } else {
        size_t index = f.count > 0 ? f.count - 1 : 0;
        if (last && afterComma) index = f.count;
        out += "[" + std::to_string(index) + "]";
      }
    }
    return out;
  }

 private:
  struct Frame {
    bool object = false;
    std::string key;
    bool valueDone = false;
    size_t count = 0;  // array: elements begun
    std::set<std::string> keys;
  };

  void BeginValue() {
    if (!m_stack.empty() && !m_stack.back().object) ++m_stack.back().count;
  }
  void EndValue() {
    if (!m_stack.empty() && m_stack.back().object) m_stack.back().valueDone = true;
  }
  bool Open(bool object) {
    BeginValue();
    if (m_stack.size() >= kMaxDepth) {
      m_problemOffset = m_stream.Tell() > 0 ? m_stream.Tell() - 1 : 0;
      m_problem = "nested deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    Frame f;
    f.object = object;
    m_stack.push_back(std::move(f));
    return true;
  }
  bool Close() {
    m_stack.pop_back();
    EndValue();
    return true;
  }
  // The opening quote of the key just read. RapidJSON reads a string through a copy of the
  // stream that it puts back after the handler, so the stream still stands at that quote; should
  // it stand after the string instead, the quote is found going back.
  size_t KeyStart() const {
    size_t i = m_stream.Tell();
    if (i < m_text.size() && m_text[i] == '"') return i;
    if (i >= 2) i -= 2;
    while (i > 0) {
      if (m_text[i] == '"') {
        size_t slashes = 0;
        while (slashes < i && m_text[i - 1 - slashes] == '\\') ++slashes;
        if (slashes % 2 == 0) return i;
      }
      --i;
    }
    return 0;
  }

  const std::string& m_text;
  const rapidjson::StringStream& m_stream;
  std::vector<Frame> m_stack;
  std::string m_problem;
  std::string m_problemPath;
  size_t m_problemOffset = 0;
};

// RapidJSON's strict parse of the whole text (nothing may follow the document). True when it
// holds; else the failure with its offset, message and member path.
bool CheckSyntax(const std::string& text, size_t stopAt, JsonParseFailure* failure) {
  const std::string part = stopAt < text.size() ? text.substr(0, stopAt) : text;
  // The encoding check takes a character's continuation bytes without looking for the end, so
  // a text cut inside a character would be read past its terminator: pad it with NULs, which
  // end the parse all the same.
  std::string padded = part;
  padded.append(4, '\0');
  rapidjson::StringStream stream(padded.c_str());
  PathHandler handler(part, stream);
  rapidjson::Reader reader;
  const rapidjson::ParseResult result = reader.Parse<rapidjson::kParseValidateEncodingFlag>(stream, handler);
  if (!result.IsError()) return true;
  if (handler.HasProblem()) {
    failure->offset = handler.ProblemOffset();
    failure->message = handler.Problem();
    failure->path = handler.ProblemPath().empty() ? handler.PathAt(failure->offset) : handler.ProblemPath();
  } else {
    failure->offset = result.Offset();
    failure->message = rapidjson::GetParseError_En(result.Code());
    if (!failure->message.empty() && failure->message.back() == '.') failure->message.pop_back();
    failure->path = handler.PathAt(failure->offset);
  }
  LineColumn(text, failure->offset, &failure->line, &failure->column);
  return false;
}

void AppendCodePoint(std::string& out, unsigned cp) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", cp);
  out += buf;
}

// Length of the valid UTF-8 sequence at `p`, or 0.
size_t Utf8Length(const unsigned char* p, size_t left) {
  const unsigned char c = p[0];
  size_t n = 0;
  unsigned cp = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (n > left) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  static const unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void WriteCompact(const Json::Value& v, std::string& out) {
  switch (v.type()) {
    case Json::nullValue:
      out += "null";
      break;
    case Json::intValue:
      out += std::to_string(v.asLargestInt());
      break;
    case Json::uintValue:
      out += std::to_string(v.asLargestUInt());
      break;
    case Json::realValue:
      out += Json::valueToString(v.asDouble());
      break;
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      v.getString(&begin, &end);
      out += QuoteJson(std::string(begin, end));
      break;
    }
    case Json::booleanValue:
      out += v.asBool() ? "true" : "false";
      break;
    case Json::arrayValue: {
      out += '[';
      for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        WriteCompact(v[i], out);
      }
      out += ']';
      break;
    }
    case Json::objectValue: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        out += QuoteJson(it.name());
        out += ':';
        WriteCompact(*it, out);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

bool ParseJsonDocument(const std::string& text, Json::Value* root, JsonParseFailure* failure) {
  if (text.find('\0') != std::string::npos) {
    failure->offset = text.find('\0');
    failure->message = "a NUL byte in the text";
    LineColumn(text, failure->offset, &failure->line, &failure->column);
    failure->path = JsonPathAt(text, failure->offset);
    return false;
  }
  if (!CheckSyntax(text, std::string::npos, failure)) return false;
  // jsoncpp builds the values, with their offsets; the text is valid JSON by now.
  Json::Features features = Json::Features::strictMode();
  Json::Reader reader(features);
  Json::Value parsed;
  const char* begin = text.data();
  bool parsedOk = false;
  std::string message = "not JSON";
  size_t offset = 0;
  try {
    parsedOk = reader.parse(begin, begin + text.size(), parsed, false);
    if (!parsedOk) {
      std::vector<Json::Reader::StructuredError> errors = reader.getStructuredErrors();
      if (!errors.empty()) {
        offset = static_cast<size_t>(errors.front().offset_start);
        message = errors.front().message;
      }
    }
  } catch (const std::exception& e) {
    message = e.what();
  }
  if (!parsedOk) {
    failure->offset = offset;
    failure->message = message;
    LineColumn(text, offset, &failure->line, &failure->column);
    failure->path = JsonPathAt(text, offset);
    return false;
  }
  *root = parsed;
  return true;
}

bool ParseJsonValue(const std::string& text, Json::Value* value) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  Json::Value parsed;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) return false;
  } catch (const std::exception&) {
    return false;  // nesting deeper than the reader takes
  }
  *value = parsed;
  return true;
}

std::string JsonPathAt(const std::string& text, size_t offset) {
  JsonParseFailure failure;
  if (CheckSyntax(text, offset, &failure)) return "";
  return failure.path;
}

std::string RawCompact(const std::string& documentText, const Json::Value& value) {
  const size_t start = static_cast<size_t>(value.getOffsetStart());
  const size_t limit = static_cast<size_t>(value.getOffsetLimit());
  if (limit <= start || limit > documentText.size()) return CompactJson(value);
  return MinifyJsonText(documentText.substr(start, limit - start));
}

std::string MinifyJsonText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
      out += c;
    } else if (!IsSpace(c)) {
      out += c;
    }
  }
  return out;
}

std::string QuoteJson(const std::string& text) {
  std::string out = "\"";
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  for (size_t i = 0; i < size;) {
    const unsigned char c = p[i];
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      AppendCodePoint(out, c);
      ++i;
      continue;
    }
    const size_t n = Utf8Length(p + i, size - i);
    if (n == 0) {
      AppendCodePoint(out, c);
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  out += '"';
  return out;
}

bool IsValidUtf8(const std::string& text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8Length(p + i, text.size() - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string CompactJson(const Json::Value& value) {
  std::string out;
  WriteCompact(value, out);
  return out;
}

}  // namespace sgsim
