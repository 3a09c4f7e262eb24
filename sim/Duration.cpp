#include "sim/Duration.h"

#include <cstdio>
#include <ctime>
#include <limits>

namespace sgsim {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back: UTC needs no time zone data,
// and both builds (timegm is not on Windows) compute it the same way.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int* year, int* month, int* day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = static_cast<int>(yoe + era * 400 + (m <= 2));
  *month = m;
  *day = d;
}

}  // namespace

namespace {

constexpr uint64_t kMaxMs = std::numeric_limits<int64_t>::max();

struct Unit {
  const char* suffix;
  uint64_t ms;
};
// Longest suffix first, so that "ms" is not read as "m".
const Unit kUnits[] = {{"ms", 1}, {"s", 1000}, {"m", 60000}, {"h", 3600000}, {"d", 86400000}};

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// "12", "1.5": digits with at most one point between digits; into a whole part and a
// fraction of at most 9 digits (more digits than that cannot make whole milliseconds anyway
// for any unit but days, where 9 is plenty).
bool ParseDecimal(const std::string& text, uint64_t* whole, std::string* fraction) {
  size_t dot = text.find('.');
  std::string intPart = text.substr(0, dot);
  *fraction = dot == std::string::npos ? std::string() : text.substr(dot + 1);
  if (intPart.empty() || (dot != std::string::npos && fraction->empty())) return false;
  for (char c : intPart) {
    if (c < '0' || c > '9') return false;
  }
  for (char c : *fraction) {
    if (c < '0' || c > '9') return false;
  }
  while (!fraction->empty() && fraction->back() == '0') fraction->pop_back();
  if (fraction->size() > 9) return false;
  *whole = 0;
  for (char c : intPart) {
    if (*whole > (kMaxMs - 9) / 10) return false;
    *whole = *whole * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

std::optional<uint64_t> ParseDuration(const Json::Value& value, std::string* error) {
  if (value.isUInt64() && value.isIntegral()) {
    return value.asUInt64();
  }
  if (value.isNumeric()) {
    *error = "expected a whole, non-negative number of milliseconds, got " + value.toStyledString();
    while (!error->empty() && error->back() == '\n') error->pop_back();
    return std::nullopt;
  }
  if (!value.isString()) {
    *error = "expected a duration (milliseconds, or a text such as \"250ms\", \"2s\", \"5m\", \"12h\", \"3d\")";
    return std::nullopt;
  }
  const std::string text = value.asString();
  for (const Unit& unit : kUnits) {
    if (!EndsWith(text, unit.suffix)) continue;
    const std::string number = text.substr(0, text.size() - std::string(unit.suffix).size());
    uint64_t whole = 0;
    std::string fraction;
    if (!ParseDecimal(number, &whole, &fraction)) break;
    if (whole > kMaxMs / unit.ms) {
      *error = "duration " + Quoted(text) + " is too long";
      return std::nullopt;
    }
    uint64_t ms = whole * unit.ms;
    // fraction * unit must be a whole number of milliseconds.
    uint64_t scale = 1;
    uint64_t digits = 0;
    for (char c : fraction) {
      scale *= 10;
      digits = digits * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!fraction.empty()) {
      if ((digits * unit.ms) % scale != 0) {
        *error = "duration " + Quoted(text) + " is not a whole number of milliseconds";
        return std::nullopt;
      }
      ms += digits * unit.ms / scale;
    }
    return ms;
  }
  *error = "malformed duration " + Quoted(text) +
           " (expected a number followed by ms, s, m, h or d, such as \"250ms\" or \"12h\")";
  return std::nullopt;
}

std::string FormatDuration(uint64_t ms) {
  for (int i = 4; i >= 1; --i) {
    if (ms != 0 && ms % kUnits[i].ms == 0) return std::to_string(ms / kUnits[i].ms) + kUnits[i].suffix;
  }
  if (ms == 0) return "0s";
  return std::to_string(ms) + "ms";
}

std::optional<int64_t> ParseInstant(const std::string& text, std::string* error) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milli = 0;
  int consumed = 0;
  bool ok = false;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                  &second, &consumed) == 6 &&
      consumed == 19) {
    std::string rest = text.substr(19);
    if (rest == "Z") {
      ok = true;
    } else if (rest.size() == 5 && rest[0] == '.' && rest[4] == 'Z' &&
               std::sscanf(rest.c_str() + 1, "%3d", &milli) == 1 && rest.find_first_not_of("0123456789", 1) == 4) {
      ok = true;
    }
  }
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (ok) {
    ok = year >= 1970 && year <= 2105 && month >= 1 && month <= 12 && day >= 1 && day <= kDays[month - 1] &&
         hour <= 23 && minute <= 59 && second <= 59;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (ok && month == 2 && day == 29 && !leap) ok = false;
  }
  if (!ok) {
    *error = "expected a UTC time such as \"2026-12-01T08:00:00Z\", got \"" + text + "\"";
    return std::nullopt;
  }
  const int64_t seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return seconds * 1000 + milli;
}

std::string FormatInstant(int64_t wallMs) {
  int64_t seconds = wallMs / 1000;
  int milli = static_cast<int>(wallMs % 1000);
  if (milli < 0) {
    milli += 1000;
    seconds -= 1;
  }
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  int year = 0, month = 0, day = 0;
  CivilFromDays(days, &year, &month, &day);
  const int hour = static_cast<int>(rest / 3600), minute = static_cast<int>(rest / 60 % 60), second = static_cast<int>(rest % 60);
  char out[64];
  if (milli == 0) {
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02dZ", year, month, day, hour, minute, second);
  } else {
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", year, month, day, hour, minute, second, milli);
  }
  return out;
}

std::string FormatClock(int64_t ms) {
  if (ms < 0) ms = 0;
  const int64_t days = ms / 86400000;
  ms %= 86400000;
  char out[48];
  std::snprintf(out, sizeof out, "%02d:%02d:%02d.%03d", static_cast<int>(ms / 3600000),
                static_cast<int>(ms / 60000 % 60), static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000));
  return days > 0 ? std::to_string(days) + "d " + out : std::string(out);
}

}  // namespace sgsim
