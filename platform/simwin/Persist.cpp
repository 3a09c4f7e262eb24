// Saving and restoring what a machine keeps in memory across a reboot (SimPersist.h).
//
// The state file is text, one item a line, every name and byte string in hexadecimal so that
// no content needs quoting:
//
//   simwin-state 2
//   K <volatile 0|1> <key path>                 a key, parents before children
//   V <name> <type> <data>                      a value of the key above
//   E <log> <id> <time> <type> <category> <source> <data> <count> <string>...
//                                               an event record, oldest first per log
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/simwin/Machine.h"
#include "platform/simwin/ServicesState.h"
#include "platform/simwin/SimEventLog.h"
#include "platform/simwin/SimPersist.h"
#include "platform/simwin/SimServices.h"

namespace simwin {
using detail::HexField;
using detail::UnhexField;

namespace {

constexpr char kHeader[] = "simwin-state 2";
const char* const kLogs[] = {"System", "Application"};

std::string StatePath(const std::string& machineDir) { return machineDir + "/.simwin/state"; }

struct SavedKey {
  bool isVolatile = false;
  std::string path;
  std::vector<detail::Value> values;
};

void CollectKeys(const detail::Key& key, const std::set<std::string>& skipped, std::vector<SavedKey>* out) {
  if (skipped.count(detail::FoldCase(key.path))) return;
  SavedKey saved;
  saved.isVolatile = key.isVolatile;
  saved.path = key.path;
  saved.values = key.values;
  out->push_back(saved);
  for (const auto& [folded, child] : key.subkeys) CollectKeys(*child, skipped, out);
}

// Splits "HKLM\\A\\B" into its parts.
std::vector<std::string> Parts(const std::string& path) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : path) {
    if (c == '\\') {
      parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  parts.push_back(current);
  return parts;
}

void MarkGone(detail::Key* key) {
  for (auto& [folded, child] : key->subkeys) MarkGone(child.get());
  key->subkeys.clear();
  key->values.clear();
  key->deleted = true;
  key->parent = nullptr;
}

}  // namespace

bool SaveMachineState(std::string* error) {
  std::string dir;
  std::vector<SavedKey> keys;
  {
    detail::Locked m;
    dir = m->dir;
    std::set<std::string> skipped;
    for (const auto& [folded, record] : m->services->services) {
      if (record->info.markedForDelete) {
        skipped.insert(detail::FoldCase("HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + record->info.name));
      }
    }
    for (const auto& root : m->roots) CollectKeys(*root, skipped, &keys);
  }

  std::ostringstream out;
  out << kHeader << "\n";
  for (const SavedKey& key : keys) {
    out << "K " << (key.isVolatile ? 1 : 0) << " " << HexField(key.path) << "\n";
    for (const detail::Value& value : key.values) {
      out << "V " << HexField(value.name) << " " << value.type << " "
          << HexField(std::string(value.data.begin(), value.data.end())) << "\n";
    }
  }
  for (const char* log : kLogs) {
    for (const EventLogEntry& e : EventLogRecords(log)) {
      out << "E " << HexField(log) << " " << e.eventId << " " << e.timeGenerated << " " << e.eventType << " "
          << e.eventCategory << " " << HexField(e.source) << " " << HexField(std::string(e.data.begin(), e.data.end())) << " "
          << e.strings.size();
      for (const std::string& text : e.strings) out << " " << HexField(text);
      out << "\n";
    }
  }

  std::error_code ec;
  std::filesystem::create_directories(dir + "/.simwin", ec);
  const std::string path = StatePath(dir);
  const std::string temp = path + ".new";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file << out.str();
    file.flush();
    if (!file) {
      *error = "cannot write " + temp;
      return false;
    }
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    *error = "cannot replace " + path + ": " + ec.message();
    return false;
  }
  return true;
}

bool HasSavedMachineState() {
  std::error_code ec;
  return std::filesystem::is_regular_file(StatePath(MachineDir()), ec);
}

bool BootSavedMachine(std::string* error) {
  const std::string path = StatePath(MachineDir());
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "no saved machine state at " + path;
    return false;
  }
  std::string line;
  if (!std::getline(file, line) || line != kHeader) {
    *error = path + ": not a simwin state file";
    return false;
  }

  std::vector<SavedKey> keys;
  struct SavedEvent {
    std::string log;
    EventLogEntry entry;
  };
  std::vector<SavedEvent> events;
  int lineNo = 1;
  while (std::getline(file, line)) {
    ++lineNo;
    std::istringstream in(line);
    std::string tag;
    in >> tag;
    bool ok = false;
    if (tag == "K") {
      int isVolatile = 0;
      std::string hexPath;
      SavedKey key;
      ok = static_cast<bool>(in >> isVolatile >> hexPath) && UnhexField(hexPath, &key.path) && !key.path.empty();
      key.isVolatile = isVolatile != 0;
      if (ok) keys.push_back(key);
    } else if (tag == "V") {
      std::string hexName, hexData, data;
      detail::Value value;
      ok = !keys.empty() && static_cast<bool>(in >> hexName >> value.type >> hexData) && UnhexField(hexName, &value.name) &&
           UnhexField(hexData, &data);
      value.data.assign(data.begin(), data.end());
      if (ok) keys.back().values.push_back(value);
    } else if (tag == "E") {
      std::string hexLog, hexSource, hexData, data;
      size_t count = 0;
      SavedEvent event;
      ok = static_cast<bool>(in >> hexLog >> event.entry.eventId >> event.entry.timeGenerated >>
                             event.entry.eventType >> event.entry.eventCategory >> hexSource >> hexData >> count) &&
           UnhexField(hexLog, &event.log) && UnhexField(hexSource, &event.entry.source) && UnhexField(hexData, &data);
      event.entry.data.assign(data.begin(), data.end());
      for (size_t i = 0; ok && i < count; ++i) {
        std::string hexText, text;
        ok = static_cast<bool>(in >> hexText) && UnhexField(hexText, &text);
        event.entry.strings.push_back(text);
      }
      if (ok) events.push_back(event);
    }
    if (!ok) {
      *error = path + ":" + std::to_string(lineNo) + ": malformed line";
      return false;
    }
  }

  {
    detail::Locked m;
    for (auto& root : m->roots) {
      for (auto& [folded, child] : root->subkeys) MarkGone(child.get());
      root->subkeys.clear();
      root->values.clear();
    }
    for (const SavedKey& saved : keys) {
      const std::vector<std::string> parts = Parts(saved.path);
      detail::Key* key = nullptr;
      for (auto& root : m->roots) {
        if (detail::EqualNoCase(root->name, parts[0])) key = root.get();
      }
      if (key == nullptr) continue;  // not a root of this machine: nothing to put it under
      for (size_t i = 1; i < parts.size(); ++i) {
        detail::Key* child = key->FindSubkey(parts[i]);
        if (child == nullptr) {
          auto made = std::make_shared<detail::Key>();
          made->name = parts[i];
          made->path = key->path + "\\" + parts[i];
          made->isVolatile = saved.isVolatile || key->isVolatile;
          made->parent = key;
          key->subkeys[detail::FoldCase(parts[i])] = made;
          child = made.get();
        }
        key = child;
      }
      key->values = saved.values;
    }
  }
  RegDropVolatileKeys();
  StopAllServices();
  for (const char* log : kLogs) ClearEventLogRecords(log);
  for (const SavedEvent& event : events) AddEventLogRecord(event.entry, event.log);
  return true;
}

namespace detail {

std::string HexField(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out = "x";  // never empty, so that fields stay apart
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

bool UnhexField(const std::string& text, std::string* bytes) {
  if (text.empty() || text[0] != 'x' || text.size() % 2 != 1) return false;
  bytes->clear();
  for (size_t i = 1; i < text.size(); i += 2) {
    int v = 0;
    for (size_t k = i; k < i + 2; ++k) {
      const char c = text[k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else return false;
    }
    *bytes += static_cast<char>(v);
  }
  return true;
}

}  // namespace detail
}  // namespace simwin
