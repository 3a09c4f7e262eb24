// Encodings; the file digest is the platform layer's (FileDigest.cpp).
#include "host/AlgorithmUtil.h"

namespace qvt {

namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string CAlgorithmUtil::toHex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  }
  return out;
}

// Strict: the standard alphabet only, length a multiple of four, "=" only as the last one or
// two characters, unused bits of the last symbol zero. Line breaks and blanks are rejected.
std::string CAlgorithmUtil::fromBase64(const std::string& text) {
  if (text.size() % 4 != 0) return std::string();
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  const size_t symbols = text.size() - padding;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < symbols; ++i) {
    int v = Base64Value(text[i]);
    if (v < 0) return std::string();
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // What remains are the unused bits of the last symbol.
  if ((acc & ((1u << bits) - 1)) != 0) return std::string();
  return out;
}

}  // namespace qvt
