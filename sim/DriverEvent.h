// The driver event records of "driverEvent" steps: the 2144-byte record the KyrSecGuard driver
// hands out, built from the fields a scenario names.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace sgsim {

// Thrown with "member: what is wrong".
class RecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// From {"type": 7, "pid": 4321, "path": "...", ...} (members not given are zero; two members
// that would fill the same bytes are an error) or {"raw": "BASE64"} (all 2144 bytes).
std::vector<uint8_t> BuildDriverRecord(const Json::Value& fields);

// UTF-8 to UTF-16; false on a text that is not UTF-8.
bool Utf8ToUtf16(const std::string& text, std::u16string* out);
std::string Utf16ToUtf8(const std::u16string& text);

}  // namespace sgsim
