// JSON text as the runner reads and writes it: parsing a scenario with the position of every
// value kept, naming where in the document a parse error lies, compact writing with a fixed
// escaping, and the compact form of a piece of the scenario exactly as it was written.
#pragma once

#include <json/json.h>

#include <string>

namespace sgsim {

struct JsonParseFailure {
  size_t offset = 0;
  int line = 0;
  int column = 0;
  std::string path;     // "steps[2].server.content": the member the error lies in ("" at top)
  std::string message;  // what is wrong
};

// Parses a whole JSON document strictly (no comments, an object or array at the top, nothing
// after it, no member named twice in one object). Values keep their offsets in `text`.
bool ParseJsonDocument(const std::string& text, Json::Value* root, JsonParseFailure* failure);

// Parses any JSON text leniently, as a message content is read for display and matching.
bool ParseJsonValue(const std::string& text, Json::Value* value);

// The member path of the value that the byte at `offset` belongs to.
std::string JsonPathAt(const std::string& text, size_t offset);

// The text between the offsets jsoncpp recorded for `value`, without insignificant white
// space: member order, number spelling and string escapes stay as written.
std::string RawCompact(const std::string& documentText, const Json::Value& value);

// Removes white space outside strings.
std::string MinifyJsonText(const std::string& text);

// A JSON string literal. Valid UTF-8 is kept; control characters and bytes that are not UTF-8
// are escaped (a stray byte as the code point of the same value).
std::string QuoteJson(const std::string& text);

// True when `text` is valid UTF-8.
bool IsValidUtf8(const std::string& text);

// Compact JSON (members in jsoncpp's order, which is by name).
std::string CompactJson(const Json::Value& value);

}  // namespace sgsim
