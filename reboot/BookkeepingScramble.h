// The scrambling of the launch bookkeeping files (counters, plug-in list, launch switch): byte i
// of the text is XOR-ed with byte i mod 8 of a key, so the one routine both scrambles and
// unscrambles. Header only, with no module dependencies, so that tools which prepare or check
// these files (the scenario runner) scramble exactly as the module does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The key is computed, not stored as bytes, so it does not sit in the binary as a constant.
// Every key byte has its top bit set: a scrambled decimal text is never digits, and a plain one
// never unscrambles to digits, so a file written without scrambling reads as no number at all.
inline void BuildBookkeepingKey(unsigned char key[8]) {
  uint32_t x = 0x6f72766cu;
  for (int i = 0; i < 8; ++i) {
    x = x * 1664525u + 1013904223u;
    key[i] = static_cast<unsigned char>((x >> 24) | 0x80u);
  }
}

inline std::string ScrambleBookkeeping(const std::string& text) {
  unsigned char key[8];
  BuildBookkeepingKey(key);
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(static_cast<unsigned char>(out[i]) ^ key[i % 8]);
  }
  return out;
}
