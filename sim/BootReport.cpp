#include <sstream>

#include "sim/BootProcess.h"

namespace sgsim {

namespace {

RebootKind RebootKindNamed(const std::string& name) {
  if (name == "unexpected") return RebootKind::kUnexpected;
  if (name == "crash") return RebootKind::kCrash;
  return RebootKind::kClean;
}

}  // namespace

void ReadReportLine(const std::string& text, Tally* tally, BootReport* report) {
  std::istringstream fields(text);
  std::string tag;
  fields >> tag;
  if (tag == "step") {
    fields >> tally->lastStep >> tally->lastWallMs;
  } else if (tag == "expect") {
    int ok = 0;
    fields >> ok;
    ++tally->expectations;
    if (!ok) ++tally->failed;
  } else if (tag == "fail") {
    tally->failures.push_back(text.size() > 5 ? text.substr(5) : "");
  } else if (tag == "reboot") {
    std::string kind;
    fields >> report->nextStep >> kind >> report->rebootWallMs >> report->bootTimeMs;
    report->kind = RebootKindNamed(kind);
    report->end = BootEnd::kRebooted;
    tally->lastWallMs = report->rebootWallMs;
  } else if (tag == "done") {
    fields >> tally->lastWallMs;
    report->end = BootEnd::kDone;
  }
}

}  // namespace sgsim
