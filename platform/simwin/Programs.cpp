#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "platform/simwin/SimPrograms.h"

namespace simwin {

namespace {

struct ProgramTable {
  std::mutex m;
  std::map<std::string, ProgramBehaviour> programs;  // by normalised path
  std::vector<ProgramStart> starts;
  uint64_t generation = 1;
};

ProgramTable& Table() {
  static ProgramTable* t = new ProgramTable;
  return *t;
}

// Windows paths name the same file whatever their case and separators.
std::string Key(const std::string& path) {
  std::string k = path;
  for (char& c : k) {
    if (c == '\\') c = '/';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return k;
}

}  // namespace

void SetProgram(const std::string& path, const ProgramBehaviour& behaviour) {
  ProgramTable& t = Table();
  std::lock_guard<std::mutex> lk(t.m);
  t.programs[Key(path)] = behaviour;
}

void ClearPrograms() {
  ProgramTable& t = Table();
  std::lock_guard<std::mutex> lk(t.m);
  t.programs.clear();
  t.starts.clear();
  ++t.generation;
}

uint64_t ProgramsGeneration() {
  ProgramTable& t = Table();
  std::lock_guard<std::mutex> lk(t.m);
  return t.generation;
}

ProgramBehaviour ProgramFor(const std::string& path, const std::vector<std::string>& args) {
  ProgramTable& t = Table();
  std::lock_guard<std::mutex> lk(t.m);
  auto it = t.programs.find(Key(path));
  if (it != t.programs.end()) return it->second;
  ProgramBehaviour b;
  if (std::find(args.begin(), args.end(), "--stopdriver") != args.end()) b.action = "stopdriver";
  return b;
}

void RecordProgramStart(const ProgramStart& start) {
  ProgramTable& t = Table();
  std::lock_guard<std::mutex> lk(t.m);
  t.starts.push_back(start);
}

std::vector<ProgramStart> ProgramStarts() {
  ProgramTable& t = Table();
  std::lock_guard<std::mutex> lk(t.m);
  return t.starts;
}

}  // namespace simwin
