#include "sim/Suite.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "sim/Duration.h"
#include "sim/JsonText.h"
#include "sim/Runner.h"
#include "sim/Timeline.h"
#include "sim/Transcript.h"

namespace sgsim {

namespace fs = std::filesystem;

std::string SuiteSeconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", s);
  return buf;
}


bool ListScenarioFiles(const std::vector<std::string>& paths, std::vector<std::string>* files, std::string* problem) {
  std::set<std::string> seen;
  for (const std::string& path : paths) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
      std::vector<std::string> found;
      std::string broken;  // links to nothing (or to themselves), refused as on the command line
      for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".json") continue;
        std::error_code linkEc;
        if (it->is_symlink(linkEc) && !fs::exists(it->path(), linkEc)) {
          broken += (broken.empty() ? "" : "; ") + it->path().string() + ": a link to nothing (" +
                    (linkEc ? linkEc.message() : std::string("no such file or folder")) + ")";
          continue;
        }
        if (it->is_regular_file(linkEc)) found.push_back(it->path().string());
      }
      if (ec) {
        *problem = "cannot list " + path + ": " + ec.message();
        return false;
      }
      if (!broken.empty()) {
        *problem = broken;
        return false;
      }
      std::sort(found.begin(), found.end());
      for (const std::string& f : found) {
        if (seen.insert(fs::weakly_canonical(f, ec).string()).second) files->push_back(f);
      }
    } else if (fs::exists(path, ec)) {
      if (seen.insert(fs::weakly_canonical(path, ec).string()).second) files->push_back(path);
    } else {
      *problem = path + ": no such file or folder";
      return false;
    }
  }
  if (files->empty()) {
    *problem = "no scenario files (*.json) in " + paths.front() + (paths.size() > 1 ? " and the rest" : "");
    return false;
  }
  return true;
}

namespace {

// Keeps valid UTF-8; a byte that is not, or a character XML 1.0 does not allow, becomes U+FFFD.
void AppendXmlChar(std::string& out, const std::string& text, size_t* i, bool attribute) {
  const unsigned char c = static_cast<unsigned char>(text[*i]);
  static const char kReplacement[] = "\xEF\xBF\xBD";
  if (c < 0x80) {
    ++*i;
    switch (c) {
      case '&': out += "&amp;"; return;
      case '<': out += "&lt;"; return;
      case '>': out += "&gt;"; return;
      case '"': out += attribute ? "&quot;" : "\""; return;
      case '\t': out += attribute ? "&#9;" : "\t"; return;
      case '\n': out += attribute ? "&#10;" : "\n"; return;
      case '\r': out += "&#13;"; return;
      default: break;
    }
    if (c < 0x20) out += kReplacement;
    else out += static_cast<char>(c);
    return;
  }
  size_t n = 0;
  unsigned cp = 0;
  if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07;
  bool ok = n > 0 && *i + n <= text.size();
  for (size_t k = 1; ok && k < n; ++k) {
    const unsigned char d = static_cast<unsigned char>(text[*i + k]);
    if ((d & 0xC0) != 0x80) ok = false;
    cp = (cp << 6) | (d & 0x3F);
  }
  static const unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  ok = ok && cp >= kMin[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) && cp != 0xFFFE && cp != 0xFFFF;
  if (!ok) {
    out += kReplacement;
    ++*i;
    return;
  }
  out.append(text, *i, n);
  *i += n;
}

// "examples/quick-start.json" -> classname "examples", name "quick-start".
void CaseNames(const std::string& path, std::string* classname, std::string* name) {
  fs::path p(path);
  *name = p.stem().string();
  // The folders in dotted form: no root, no "." or "..", and a dot inside a folder's name
  // becomes '_' so that it does not split a package.
  std::string dir;
  for (const fs::path& part : p.parent_path().lexically_normal().relative_path()) {
    std::string name = part.string();
    if (name.empty() || name == "." || name == "..") continue;
    std::replace(name.begin(), name.end(), '.', '_');
    dir += (dir.empty() ? "" : ".") + name;
  }
  *classname = dir.empty() ? "scenarios" : dir;
}

}  // namespace

std::string XmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) AppendXmlChar(out, text, &i, true);
  return out;
}

namespace {

// Character data: line ends stay as they are.
std::string XmlText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) AppendXmlChar(out, text, &i, false);
  return out;
}

}  // namespace

std::string JunitReport(const std::vector<SuiteCase>& cases, double wallSeconds, const std::string& timestamp) {
  int failures = 0;
  int errors = 0;
  for (const SuiteCase& c : cases) {
    if (c.invalid) ++errors;
    else if (c.status != kExitPassed) ++failures;
  }
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += "<testsuites name=\"selfguard-sim\" tests=\"" + std::to_string(cases.size()) + "\" failures=\"" +
       std::to_string(failures) + "\" errors=\"" + std::to_string(errors) + "\" time=\"" + SuiteSeconds(wallSeconds) + "\">\n";
  for (const SuiteCase& c : cases) {
    std::string classname;
    std::string name;
    CaseNames(c.path, &classname, &name);
    const bool failed = !c.invalid && c.status != kExitPassed;
    x += "  <testsuite name=\"" + XmlEscape(c.path) + "\" tests=\"1\" failures=\"" + (failed ? "1" : "0") +
         "\" errors=\"" + (c.invalid ? "1" : "0") + "\" skipped=\"0\" time=\"" + SuiteSeconds(c.wallSeconds) +
         "\" timestamp=\"" + timestamp + "\">\n";
    x += "    <properties>\n";
    auto property = [&x](const std::string& n, const std::string& v) {
      x += "      <property name=\"" + n + "\" value=\"" + XmlEscape(v) + "\"/>\n";
    };
    property("file", c.path);
    if (!c.name.empty()) property("scenario", c.name);
    if (!c.invalid) {
      property("virtualTime", FormatClock(c.virtualMs));
      property("virtualMs", std::to_string(c.virtualMs));
      property("expectations", std::to_string(c.expectations));
      property("expectationsFailed", std::to_string(c.failed));
    }
    x += "    </properties>\n";
    x += "    <testcase name=\"" + XmlEscape(name) + "\" classname=\"" + XmlEscape(classname) + "\" time=\"" +
         SuiteSeconds(c.wallSeconds) + "\"";
    if (c.invalid) {
      x += ">\n      <error message=\"" + XmlEscape(c.error) + "\" type=\"invalid scenario\">" + XmlText(c.error) +
           "</error>\n    </testcase>\n";
    } else if (failed) {
      const std::string first = c.failures.empty() ? "failed" : c.failures.front();
      std::string body;
      for (size_t i = 0; i < c.failures.size(); ++i) {
        body += "FAIL " + c.failures[i] + "\n";
        if (i < c.failureContext.size()) body += c.failureContext[i] + "\n";
      }
      x += ">\n      <failure message=\"" + XmlEscape(first) + "\" type=\"expectation\">" + XmlText(body) +
           "</failure>\n";
      x += "      <system-out>" + XmlText(c.transcript) + "</system-out>\n    </testcase>\n";
    } else {
      x += "/>\n";
    }
    x += "  </testsuite>\n";
  }
  x += "</testsuites>\n";
  return x;
}

}  // namespace sgsim
