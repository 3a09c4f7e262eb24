#include "sim/SubsetMatch.h"

#include <cmath>
#include <cstdint>

#include "sim/JsonText.h"

namespace sgsim {

namespace {

// An object whose first member starts with "$" is an operator.
bool IsOperator(const Json::Value& v) {
  if (!v.isObject() || v.empty()) return false;
  return v.getMemberNames().front().compare(0, 1, "$") == 0;
}

std::string Show(const Json::Value* v) { return v == nullptr ? "nothing" : CompactJson(*v); }

std::string Join(const std::string& base, const std::string& part) {
  if (base.empty()) return part;
  return part.compare(0, 1, "[") == 0 ? base + part : base + "." + part;
}

bool NumbersEqual(const Json::Value& a, const Json::Value& b) {
  if (a.isIntegral() && b.isIntegral() && a.type() != Json::realValue && b.type() != Json::realValue) {
    const bool aNeg = a.isInt64() && a.asInt64() < 0;
    const bool bNeg = b.isInt64() && b.asInt64() < 0;
    if (aNeg != bNeg) return false;
    if (aNeg) return a.asInt64() == b.asInt64();
    return a.asUInt64() == b.asUInt64();
  }
  return a.asDouble() == b.asDouble();
}

// "42", "-7": the decimal text of an integer, nothing else.
bool DecimalText(const std::string& text, Json::Value* number) {
  if (text.empty() || text.size() > 20) return false;
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  for (size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return false;
  }
  if (text.size() - i > 1 && text[i] == '0') return false;
  try {
    if (i == 1) {
      *number = Json::Value(static_cast<Json::Int64>(std::stoll(text)));
    } else {
      *number = Json::Value(static_cast<Json::UInt64>(std::stoull(text)));
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

MatchResult Fail(const std::string& where, const std::string& why) {
  MatchResult r;
  r.ok = false;
  r.where = where;
  r.why = why;
  return r;
}

MatchResult Match(const Json::Value& expected, const Json::Value* actual, const MatchOptions& options,
                  const std::string& where) {
  if (IsOperator(expected)) {
    const std::string op = expected.getMemberNames().front();
    const Json::Value& operand = expected[op];
    if (op == "$absent") {
      if (actual != nullptr) return Fail(where, "expected no value, seen " + Show(actual));
      return MatchResult();
    }
    if (actual == nullptr) return Fail(where, "expected " + CompactJson(expected) + ", seen nothing");
    if (op == "$any") return MatchResult();
    if (!actual->isString()) return Fail(where, "expected a text for " + CompactJson(expected) + ", seen " + Show(actual));
    const std::string text = actual->asString();
    const std::string part = operand.asString();
    if (op == "$prefix" && text.compare(0, part.size(), part) != 0) {
      return Fail(where, "expected a text beginning with " + QuoteJson(part) + ", seen " + Show(actual));
    }
    if (op == "$contains" && text.find(part) == std::string::npos) {
      return Fail(where, "expected a text containing " + QuoteJson(part) + ", seen " + Show(actual));
    }
    return MatchResult();
  }
  if (actual == nullptr) return Fail(where, "expected " + CompactJson(expected) + ", seen nothing");

  switch (expected.type()) {
    case Json::objectValue: {
      if (!actual->isObject()) return Fail(where, "expected an object, seen " + Show(actual));
      for (const std::string& name : expected.getMemberNames()) {
        const Json::Value* member = actual->find(name.data(), name.data() + name.size());
        MatchResult r = Match(expected[name], member, options, Join(where, name));
        if (!r.ok) return r;
      }
      return MatchResult();
    }
    case Json::arrayValue: {
      if (!actual->isArray()) return Fail(where, "expected an array, seen " + Show(actual));
      if (actual->size() != expected.size()) {
        return Fail(where, "expected " + std::to_string(expected.size()) + " elements, seen " +
                               std::to_string(actual->size()) + ": " + Show(actual));
      }
      for (Json::ArrayIndex i = 0; i < expected.size(); ++i) {
        MatchResult r = Match(expected[i], &(*actual)[i], options, Join(where, "[" + std::to_string(i) + "]"));
        if (!r.ok) return r;
      }
      return MatchResult();
    }
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue: {
      Json::Value number;
      if (actual->isNumeric() && actual->type() != Json::booleanValue) {
        number = *actual;
      } else if (!(options.numbersMatchDecimalText && actual->isString() && DecimalText(actual->asString(), &number))) {
        return Fail(where, "expected " + CompactJson(expected) + ", seen " + Show(actual));
      }
      if (!NumbersEqual(expected, number)) return Fail(where, "expected " + CompactJson(expected) + ", seen " + Show(actual));
      return MatchResult();
    }
    case Json::stringValue:
    case Json::booleanValue:
    case Json::nullValue:
      if (actual->type() != expected.type() || !(*actual == expected)) {
        return Fail(where, "expected " + CompactJson(expected) + ", seen " + Show(actual));
      }
      return MatchResult();
  }
  return MatchResult();
}

std::string Check(const Json::Value& pattern, const std::string& where) {
  if (IsOperator(pattern)) {
    const std::string at = where.empty() ? "" : " at " + where;
    if (pattern.size() != 1) return "an operator object holds one member" + at + ": " + CompactJson(pattern);
    const std::string op = pattern.getMemberNames().front();
    const Json::Value& operand = pattern[op];
    if (op == "$prefix" || op == "$contains") {
      if (!operand.isString()) return op + " takes a text" + at;
      return "";
    }
    if (op == "$absent" || op == "$any") {
      if (!operand.isBool() || !operand.asBool()) return op + " takes true" + at;
      return "";
    }
    return "unknown operator " + op + at + " (expected $prefix, $contains, $absent or $any)";
  }
  if (pattern.isObject()) {
    for (const std::string& name : pattern.getMemberNames()) {
      std::string e = Check(pattern[name], Join(where, name));
      if (!e.empty()) return e;
    }
  } else if (pattern.isArray()) {
    for (Json::ArrayIndex i = 0; i < pattern.size(); ++i) {
      std::string e = Check(pattern[i], Join(where, "[" + std::to_string(i) + "]"));
      if (!e.empty()) return e;
    }
  }
  return "";
}

}  // namespace

MatchResult SubsetMatch(const Json::Value& expected, const Json::Value* actual, const MatchOptions& options) {
  return Match(expected, actual, options, "");
}

std::string CheckPattern(const Json::Value& pattern) { return Check(pattern, ""); }

}  // namespace sgsim
