// MD5 of a file of the simulated machine, through OpenSSL.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "host/AlgorithmUtil.h"
#include "host/ref/simwin/SimwinHost.h"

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

}  // namespace qvt
