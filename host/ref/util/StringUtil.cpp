// Text helpers. Case rules are ASCII; code page conversions go through the Win32 functions.
#include "host/StringUtil.h"

#include <limits>

namespace qvt {

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualChars(char a, char b, bool ignoreCase) {
  return ignoreCase ? LowerAscii(a) == LowerAscii(b) : a == b;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Digit value in bases up to 36, or 99.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

bool ValidBase(int base) { return base >= 2 && base <= 36; }

std::string Digits(uint64_t v, int base) {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v % static_cast<uint64_t>(base)]);
    v /= static_cast<uint64_t>(base);
  } while (v != 0);
  return out;
}


// Converts with the Win32 function pair; empty on failure. One call into a buffer of the most
// the result can take, rather than one for the size and one for the text: no code page makes
// more than four bytes of one UTF-16 unit, nor more than one unit of each byte. Only a text too
// long for such a buffer asks for the size first.
constexpr size_t kMostBytesPerUnit = 4;
constexpr size_t kMostInt = static_cast<size_t>(std::numeric_limits<int>::max());

std::string WideTo(UINT codePage, const WCHAR* data, size_t size) {
  if (size == 0) return std::string();
  const int units = static_cast<int>(size);
  const int room = size <= kMostInt / kMostBytesPerUnit
                       ? static_cast<int>(size * kMostBytesPerUnit)
                       : WideCharToMultiByte(codePage, 0, data, units, nullptr, 0, nullptr, nullptr);
  if (room <= 0) return std::string();
  std::string out(static_cast<size_t>(room), '\0');
  const int n = WideCharToMultiByte(codePage, 0, data, units, &out[0], room, nullptr, nullptr);
  if (n <= 0) return std::string();
  out.resize(static_cast<size_t>(n));
  return out;
}

WString ToWide(UINT codePage, const std::string& s) {
  if (s.empty()) return WString();
  const int bytes = static_cast<int>(s.size());
  WString out(s.size(), u'\0');
  const int n = MultiByteToWideChar(codePage, 0, s.data(), bytes, &out[0], bytes);
  if (n <= 0) return WString();
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

int CStringUtil::stringReplace(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return 0;
  int count = 0;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
    ++count;
  }
  return count;
}

bool CStringUtil::stringContains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

bool CStringUtil::stringStartWith(const std::string& s, const std::string& prefix,
                                  bool bIgnoreCase) {
  if (prefix.size() > s.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (!EqualChars(s[i], prefix[i], bIgnoreCase)) return false;
  }
  return true;
}

bool CStringUtil::stringEqual(const std::string& a, const std::string& b, bool bIgnoreCase) {
  return a.size() == b.size() && stringStartWith(a, b, bIgnoreCase);
}

bool CStringUtil::stringToLower(std::string& s) {
  if (s.empty()) return false;
  for (char& c : s) c = LowerAscii(c);
  return true;
}

std::string CStringUtil::stringTrimmed(const std::string& s) {
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end && IsBlank(s[begin])) ++begin;
  while (end > begin && IsBlank(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

std::vector<std::string> CStringUtil::stringSplit(const std::string& s, const std::string& sep,
                                                  bool bSkipEmpty) {
  std::vector<std::string> parts;
  auto add = [&](std::string part) {
    if (!bSkipEmpty || !part.empty()) parts.push_back(std::move(part));
  };
  if (sep.empty()) {
    add(s);
    return parts;
  }
  size_t start = 0;
  size_t pos;
  while ((pos = s.find(sep, start)) != std::string::npos) {
    add(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  add(s.substr(start));
  return parts;
}

std::string CStringUtil::IntToString(int64_t v, bool* ok, int base) {
  if (!ValidBase(base)) {
    if (ok) *ok = false;
    return std::string();
  }
  if (ok) *ok = true;
  // The magnitude of INT64_MIN does not fit in int64_t.
  uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  return (v < 0 ? "-" : "") + Digits(magnitude, base);
}

std::string CStringUtil::UIntToString(uint64_t v, bool* ok, int base) {
  if (!ValidBase(base)) {
    if (ok) *ok = false;
    return std::string();
  }
  if (ok) *ok = true;
  return Digits(v, base);
}

int64_t CStringUtil::StringToInt(const std::string& s, bool* ok, int base) {
  if (ok) *ok = false;
  if (!ValidBase(base) || s.empty()) return 0;
  size_t i = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return 0;
  const uint64_t limit = negative ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                                  : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t value = 0;
  for (; i < s.size(); ++i) {
    int d = DigitValue(s[i]);
    if (d >= base) return 0;
    if (value > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return 0;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (ok) *ok = true;
  if (negative) return value == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

std::string CStringUtil::ws2s(const WString& wide) { return WideTo(CP_ACP, wide.data(), wide.size()); }

std::string CStringUtil::s2s_utf8(const std::string& s) {
  WString wide = ToWide(CP_ACP, s);
  return WideTo(CP_UTF8, wide.data(), wide.size());
}

}  // namespace qvt
