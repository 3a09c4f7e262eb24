// SUBSET matching of expectations against what the module produced.
//
// Every member of the expected object must be present in the actual one with a matching value;
// nested objects match the same way; an expected array matches an actual array of the same
// length element by element; numbers compare as numbers, strings exactly. An expected value may
// instead be an operator object: {"$prefix": "..."}, {"$contains": "..."}, {"$absent": true}
// (the member must be missing) or {"$any": true} (present, any value).
#pragma once

#include <json/json.h>

#include <string>

namespace sgsim {

struct MatchOptions {
  // An expected number also matches an actual string holding that number in decimal (the
  // exception-information service reports its values as texts).
  bool numbersMatchDecimalText = false;
};

struct MatchResult {
  bool ok = true;
  std::string where;  // path of the first mismatch inside the value, "" at the top
  std::string why;    // what was expected there and what was seen
};

// `actual` null means missing (only {"$absent": true} matches that).
MatchResult SubsetMatch(const Json::Value& expected, const Json::Value* actual, const MatchOptions& options = {});

// Checks that every operator object in `pattern` is one of the four and well formed; the
// empty string when it is, else what is wrong (with the path inside the pattern).
std::string CheckPattern(const Json::Value& pattern);

}  // namespace sgsim
