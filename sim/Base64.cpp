#include "sim/Base64.h"

#include "host/AlgorithmUtil.h"

#include <cstdint>

namespace sgsim {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// The host's strict decoder; it answers "" for text that is not Base64, which only the empty
// text may legitimately decode to.
std::optional<std::string> DecodeBase64(const std::string& text) {
  if (text.empty()) return std::string();
  std::string out = qvt::CAlgorithmUtil::fromBase64(text);
  if (out.empty()) return std::nullopt;
  return out;
}

std::string EncodeBase64(const std::string& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (n > 1) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (n > 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[v & 63] : '=';
  }
  return out;
}

}  // namespace sgsim
