// Counts the memory one turn of the idle module touches: reads valgrind lackey's --trace-mem
// output of selfguard-bench on standard input, cuts it into turns at each entry to the clock's
// Block (the main thread's wait; nothing else waits in the idle minute) and prints, per turn,
// the distinct cache lines and pages of code and of data, with the code pages per object.
// Started by scripts/turn-pages.sh, which gives it the traced process's pid file and the offset
// of Block in libqvtClock.so.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

struct Mapping {
  unsigned long lo, hi;
  std::string name;
  bool code;
};

std::vector<Mapping> ReadMaps(int pid) {
  std::vector<Mapping> maps;
  std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(f, line)) {
    unsigned long lo = 0, hi = 0, off = 0, ino = 0;
    char perm[8] = "", dev[16] = "", path[512] = "";
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %15s %lu %511s", &lo, &hi, perm, &off, dev, &ino, path) < 6) continue;
    std::string name = path;
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    if (name.empty()) name = "anon";
    maps.push_back({lo, hi, name, perm[2] == 'x'});
  }
  return maps;
}

std::string Where(const std::vector<Mapping>& maps, unsigned long a) {
  for (const auto& m : maps) {
    if (a >= m.lo && a < m.hi) return m.name;
  }
  return "anon";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: turn-pages PIDFILE LIBRARY OFFSET < lackey-trace\n");
    return 2;
  }
  const std::string library = argv[2];
  const unsigned long offset = std::strtoul(argv[3], nullptr, 16);
  int pid = 0;
  unsigned long marker = 0;
  std::vector<Mapping> maps;
  std::set<unsigned long> code, data;
  char line[256];
  long n = 0;
  int turn = 0;
  while (std::fgets(line, sizeof line, stdin)) {
    ++n;
    // The library is mapped once the program has started: look for it now and then.
    if (marker == 0 && n % 200000 == 1) {
      if (pid == 0) {
        if (FILE* p = std::fopen(argv[1], "r")) {
          if (std::fscanf(p, "%d", &pid) != 1) pid = 0;
          std::fclose(p);
        }
      }
      if (pid != 0) {
        maps = ReadMaps(pid);
        for (const auto& m : maps) {
          if (m.name == library && (marker == 0 || m.lo < marker)) marker = m.lo;
        }
        if (marker != 0) marker += offset;
      }
    }
    // " S addr,size", " L ...", " M ...", "I  addr,size"
    const bool instruction = line[0] == 'I';
    const unsigned long a = std::strtoul(line + 3, nullptr, 16);
    if (instruction && marker != 0 && a == marker) {
      maps = ReadMaps(pid);
      std::map<std::string, std::set<unsigned long>> codePages;
      std::set<unsigned long> dataPages;
      for (unsigned long l : code) codePages[Where(maps, l << 6)].insert(l >> 6);
      for (unsigned long l : data) dataPages.insert(l >> 6);
      size_t pages = 0;
      for (const auto& kv : codePages) pages += kv.second.size();
      std::printf("turn %d: code %zu lines in %zu pages, data %zu lines in %zu pages |", turn, code.size(), pages,
                  data.size(), dataPages.size());
      for (const auto& kv : codePages) std::printf(" %s %zu", kv.first.c_str(), kv.second.size());
      std::printf("\n");
      std::fflush(stdout);
      code.clear();
      data.clear();
      ++turn;
    }
    (instruction ? code : data).insert(a >> 6);
  }
  return 0;
}
