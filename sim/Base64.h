// Base64 (RFC 4648, with padding) for the contents that scenarios give as bytes.
#pragma once

#include <optional>
#include <string>

namespace sgsim {

// Strict: the standard alphabet, padding to a multiple of 4, no white space.
std::optional<std::string> DecodeBase64(const std::string& text);
std::string EncodeBase64(const std::string& bytes);

}  // namespace sgsim
