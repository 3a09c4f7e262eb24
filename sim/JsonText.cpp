#include "sim/JsonText.h"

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
    } else {
      ++*column;
    }
  }
}

// A lenient walk over JSON text that knows, at every byte, which member it is in. It stops at
// `stop` or at the first key that repeats one of its object (when `duplicate` is given).
class PathWalker {
 public:
  explicit PathWalker(const std::string& text) : m_text(text) {}

  // Walks up to `stop`; returns the path there.
  std::string PathAt(size_t stop) {
    Walk(stop, nullptr);
    return Path();
  }

  // Finds the first repeated key; true with its offset and path.
  bool FindDuplicate(size_t* offset, std::string* path) {
    size_t at = std::string::npos;
    Walk(m_text.size(), &at);
    if (at == std::string::npos) return false;
    *offset = at;
    *path = Path();
    return true;
  }

 private:
  struct Frame {
    bool object = false;
    bool expectKey = true;
    std::string key;
    int index = 0;
    std::set<std::string> keys;
  };

  void Walk(size_t stop, size_t* duplicateAt) {
    size_t i = 0;
    while (i < stop && i < m_text.size()) {
      const char c = m_text[i];
      if (IsSpace(c)) {
        ++i;
      } else if (c == '{' || c == '[') {
        Frame f;
        f.object = c == '{';
        m_stack.push_back(f);
        ++i;
      } else if (c == '}' || c == ']') {
        if (!m_stack.empty()) m_stack.pop_back();
        ++i;
      } else if (c == ',') {
        if (!m_stack.empty()) {
          Frame& f = m_stack.back();
          if (f.object) {
            f.expectKey = true;
            f.key.clear();
          } else {
            ++f.index;
          }
        }
        ++i;
      } else if (c == ':') {
        if (!m_stack.empty()) m_stack.back().expectKey = false;
        ++i;
      } else if (c == '"') {
        const size_t start = i;
        std::string value;
        ++i;
        while (i < m_text.size() && m_text[i] != '"') {
          if (m_text[i] == '\\' && i + 1 < m_text.size()) {
            value += m_text[i];
            ++i;
          }
          value += m_text[i];
          ++i;
        }
        ++i;
        if (!m_stack.empty() && m_stack.back().object && m_stack.back().expectKey) {
          Frame& f = m_stack.back();
          f.key = value;
          if (duplicateAt != nullptr && !f.keys.insert(value).second) {
            *duplicateAt = start;
            return;
          }
        }
      } else {
        // A number or literal (or a stray byte): up to the next delimiter.
        while (i < m_text.size() && i < stop && !IsSpace(m_text[i]) && m_text[i] != ',' && m_text[i] != '}' &&
               m_text[i] != ']' && m_text[i] != ':' && m_text[i] != '"') {
          ++i;
        }
      }
    }
  }

  std::string Path() const {
    std::string out;
    for (const Frame& f : m_stack) {
      if (f.object) {
        if (f.key.empty()) break;
        if (!out.empty()) out += '.';
        out += f.key;
      } else {
        out += "[" + std::to_string(f.index) + "]";
      }
    }
    return out;
  }

  const std::string& m_text;
  std::vector<Frame> m_stack;
};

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
  Json::Features features = Json::Features::strictMode();
  Json::Reader reader(features);
  Json::Value parsed;
  const char* begin = text.data();
  bool parsedOk = false;
  try {
    parsedOk = reader.parse(begin, begin + text.size(), parsed, false);
  } catch (const std::exception& e) {
    failure->offset = 0;
    failure->message = e.what();
    LineColumn(text, 0, &failure->line, &failure->column);
    failure->path = "";
    return false;
  }
  if (!parsedOk) {
    std::vector<Json::Reader::StructuredError> errors = reader.getStructuredErrors();
    failure->offset = errors.empty() ? 0 : static_cast<size_t>(errors.front().offset_start);
    failure->message = errors.empty() ? "not JSON" : errors.front().message;
    LineColumn(text, failure->offset, &failure->line, &failure->column);
    failure->path = JsonPathAt(text, failure->offset);
    return false;
  }
  // Nothing may follow the document.
  size_t end = static_cast<size_t>(parsed.getOffsetLimit());
  while (end < text.size() && IsSpace(text[end])) ++end;
  if (end < text.size()) {
    failure->offset = end;
    failure->message = "extra text after the JSON document";
    LineColumn(text, end, &failure->line, &failure->column);
    failure->path = "";
    return false;
  }
  size_t at = 0;
  std::string path;
  if (PathWalker(text).FindDuplicate(&at, &path)) {
    failure->offset = at;
    failure->message = "member named twice in one object";
    LineColumn(text, at, &failure->line, &failure->column);
    failure->path = path;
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

std::string JsonPathAt(const std::string& text, size_t offset) { return PathWalker(text).PathAt(offset); }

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
