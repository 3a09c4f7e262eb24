// Digests and encodings.
#include "host/AlgorithmUtil.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "host/ref/util/HostCall.h"

namespace qvt {

namespace {

constexpr uint32_t kDefaultSlice = 64 * 1024;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// One slice at `offset`, retrying a failed read; -1 when every try failed.
ssize_t ReadSlice(int fd, char* buf, size_t size, off_t offset, int retries) {
  for (int attempt = 0;; ++attempt) {
    ssize_t n = ::pread(fd, buf, size, offset);
    if (n >= 0) return n;
    if (errno != EINTR && attempt >= retries) return -1;
  }
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string CAlgorithmUtil::GetFileMD5BySlice_s(const std::string& path, uint32_t sliceSize,
                                                int retries) {
  std::string host = simwin::HostPath(path);
  if (host.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return std::string();
  }
  int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(qvtref::WinErrorFromErrno(errno, host));
    return std::string();
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::vector<char> buf(sliceSize == 0 ? kDefaultSlice : sliceSize);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
  off_t offset = 0;
  while (ok) {
    ssize_t n = ReadSlice(fd, buf.data(), buf.size(), offset, retries);
    if (n < 0) {
      SetLastError(qvtref::WinErrorFromErrno(errno, host));
      ok = false;
      break;
    }
    if (n == 0) break;
    ok = EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) == 1;
    offset += n;
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return std::string();
  return std::string(reinterpret_cast<const char*>(digest), len);
}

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
