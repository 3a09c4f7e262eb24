// MD5 of a file through the system's CryptoAPI.
#include "platform/win32.h"  // before <wincrypt.h>, which builds on it

#include <wincrypt.h>

#include <vector>

#include "host/AlgorithmUtil.h"
#include "host/ref/win32/Win32Host.h"

namespace qvt {

namespace {

constexpr uint32_t kDefaultSlice = 64 * 1024;

class CryptProvider {
 public:
  CryptProvider() {
    if (!CryptAcquireContextA(&m_h, NULL, NULL, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) m_h = 0;
  }
  ~CryptProvider() {
    if (m_h) CryptReleaseContext(m_h, 0);
  }
  HCRYPTPROV get() const { return m_h; }

 private:
  HCRYPTPROV m_h = 0;
};

class CryptHash {
 public:
  explicit CryptHash(HCRYPTPROV provider) {
    if (!provider || !CryptCreateHash(provider, CALG_MD5, 0, 0, &m_h)) m_h = 0;
  }
  ~CryptHash() {
    if (m_h) CryptDestroyHash(m_h);
  }
  HCRYPTHASH get() const { return m_h; }

 private:
  HCRYPTHASH m_h = 0;
};

// One slice, retrying a failed read; false when every try failed.
bool ReadSlice(HANDLE file, char* buf, DWORD size, DWORD& got, int retries) {
  for (int attempt = 0;; ++attempt) {
    if (ReadFile(file, buf, size, &got, NULL)) return true;
    if (attempt >= retries) return false;
  }
}

}  // namespace

std::string CAlgorithmUtil::GetFileMD5BySlice_s(const std::string& path, uint32_t sliceSize,
                                                int retries) {
  qvtref::HandleHolder file(CreateFileA(path.c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL));
  if (!file.valid()) return std::string();
  CryptProvider provider;
  CryptHash hash(provider.get());
  if (!hash.get()) return std::string();
  std::vector<char> buf(sliceSize == 0 ? kDefaultSlice : sliceSize);
  for (;;) {
    DWORD got = 0;
    if (!ReadSlice(file.get(), buf.data(), static_cast<DWORD>(buf.size()), got, retries)) {
      return std::string();
    }
    if (got == 0) break;
    if (!CryptHashData(hash.get(), reinterpret_cast<const BYTE*>(buf.data()), got, 0)) {
      return std::string();
    }
  }
  BYTE digest[16];
  DWORD len = sizeof(digest);
  if (!CryptGetHashParam(hash.get(), HP_HASHVAL, digest, &len, 0)) return std::string();
  return std::string(reinterpret_cast<const char*>(digest), len);
}

}  // namespace qvt
