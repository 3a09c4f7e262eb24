// Parsing JSON texts that come from outside (server and IPC messages, files on disk).
#pragma once

#include <json/json.h>

#include <string>

// jsoncpp's reader, comments collected; false for text that does not parse. The reader throws
// when the nesting passes its limit: that is malformed input too, not a reason to end the
// process.
inline bool ParseJsonText(const std::string& text, Json::Value& root) {
  try {
    Json::Reader reader;
    return reader.parse(text, root, true);
  } catch (const std::exception&) {
    return false;
  }
}

// The same, and the root must be an object.
inline bool ParseJsonObject(const std::string& text, Json::Value& root) {
  return ParseJsonText(text, root) && root.isObject();
}
