// Durations and instants of scenario files.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <optional>
#include <string>

namespace sgsim {

// A duration as a scenario writes it: a whole number of milliseconds, or a string of a number
// and a unit, "250ms", "2s", "5m", "12h", "3d" (a fraction is fine when it makes whole
// milliseconds: "1.5s"). Returns the milliseconds, or nothing with *error saying why.
std::optional<uint64_t> ParseDuration(const Json::Value& value, std::string* error);

// The shortest text in the units above that gives `ms` back exactly ("5m", "1500ms", "0s").
std::string FormatDuration(uint64_t ms);

// An instant "YYYY-MM-DDTHH:MM:SSZ" (optionally ".mmm" before the Z), UTC, as milliseconds
// since 1970.
std::optional<int64_t> ParseInstant(const std::string& text, std::string* error);
std::string FormatInstant(int64_t wallMs);

// Virtual time since the scenario began, for the human transcript: "00:02:05.250", with
// "1d " in front from a day on.
std::string FormatClock(int64_t ms);

}  // namespace sgsim
