// Text conversion between UTF-16 and the machine's code pages: the ANSI and OEM code page are
// Windows-1252, as on an en-US Windows, and UTF-8.
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/simwin/Machine.h"

namespace simwin::detail {
namespace {

constexpr UINT kThreadAcp = 3;
constexpr UINT kCodePage1252 = 1252;
constexpr DWORD kMbComposite = 0x00000002;
constexpr DWORD kMbUseGlyphChars = 0x00000004;
constexpr DWORD kWcDiscardNs = 0x00000010;
constexpr DWORD kWcSepChars = 0x00000020;
constexpr DWORD kWcDefaultChar = 0x00000040;
constexpr DWORD kWcCompositeCheck = 0x00000200;
constexpr DWORD kWcNoBestFitChars = 0x00000400;
constexpr char16_t kReplacement = 0xFFFD;

// Bytes 0x80-0x9F of Windows-1252; the five it leaves undefined map to the C1 controls of the
// same value, as Windows maps them.
const char16_t k1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

enum class Page { k1252, kUtf8, kUnsupported };

Page PageOf(UINT codePage) {
  switch (codePage) {
    case CP_ACP:
    case CP_OEMCP:
    case kThreadAcp:
    case kCodePage1252: return Page::k1252;
    case CP_UTF8: return Page::kUtf8;
    default: return Page::kUnsupported;
  }
}

char16_t From1252(unsigned char b) { return (b >= 0x80 && b < 0xA0) ? k1252High[b - 0x80] : b; }

// The 1252 byte for a UTF-16 unit, or -1 when there is none.
int To1252(char16_t u) {
  if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) return u;
  for (int i = 0; i < 32; ++i) {
    if (k1252High[i] == u) return 0x80 + i;
  }
  return -1;
}

// Copies the leading ASCII of `src` (at most `n` units) to `dst`, eight at a time while a whole
// block is ASCII (the compiler makes each block a few vector instructions), and returns how
// many it copied.
template <class From, class To>
size_t CopyAscii(const From* src, size_t n, To* dst) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    unsigned bits = 0;
    for (size_t k = 0; k < 8; ++k) bits |= src[i + k];
    if (bits >= 0x80) break;
    for (size_t k = 0; k < 8; ++k) dst[i + k] = static_cast<To>(src[i + k]);
  }
  for (; i < n && src[i] < 0x80; ++i) dst[i] = static_cast<To>(src[i]);
  return i;
}

// The conversions write into either a string (a strict conversion, which may still fail and must
// then leave the caller's buffer alone) or straight into the caller's buffer (Bounded).
template <class Out>
void AppendCodePoint(Out* out, uint32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out->push_back(static_cast<char16_t>(cp));
  }
}

// Decodes UTF-8. An ill-formed sequence becomes one U+FFFD per maximal ill-formed part, as
// Unicode recommends and Windows does; false at the first one when `strict`.
template <class Out>
bool DecodeUtf8(const unsigned char* s, size_t n, bool strict, Out* out) {
  size_t i = 0;
  while (i < n) {
    const unsigned char b0 = s[i];
    if (b0 < 0x80) {
      out->push_back(b0);
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    uint32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      cp = b0 & 0x0F;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;  // no encoded surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      cp = b0 & 0x07;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    size_t j = 1;
    if (len) {
      for (; j < len && i + j < n; ++j) {
        const unsigned char b = s[i + j];
        const unsigned char low = j == 1 ? lo : 0x80, high = j == 1 ? hi : 0xBF;
        if (b < low || b > high) break;
        cp = (cp << 6) | (b & 0x3F);
      }
    }
    if (len && j == len) {
      AppendCodePoint(out, cp);
      i += len;
      continue;
    }
    if (strict) return false;
    out->push_back(kReplacement);
    i += j;
  }
  return true;
}

template <class Out>
void AppendUtf8(Out* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Encodes UTF-16 as UTF-8; a lone surrogate becomes U+FFFD, or fails when `strict`.
template <class Out>
bool EncodeUtf8(const char16_t* s, size_t n, bool strict, Out* out) {
  for (size_t i = 0; i < n; ++i) {
    const char16_t u = s[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      if (strict) return false;
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, u);
    }
  }
  return true;
}

// Copies a result the way both functions hand it out: a size of 0 asks for the size; too small a
// buffer is filled as far as it goes and the call fails.
template <class Char>
int Deliver(const std::basic_string<Char>& result, Char* out, int capacity) {
  const int needed = static_cast<int>(result.size());
  if (capacity == 0) return needed;
  if (needed > capacity) {
    std::memcpy(out, result.data(), static_cast<size_t>(capacity) * sizeof(Char));
    SetError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(out, result.data(), static_cast<size_t>(needed) * sizeof(Char));
  return needed;
}

// The caller's buffer as an output: the units that fit are written, all are counted. What it
// holds in the end is what Deliver leaves of the same result, without the result being made.
template <class Char>
struct Bounded {
  Char* dst;
  size_t capacity;
  size_t count = 0;
  void push_back(Char c) {
    if (count < capacity) dst[count] = c;
    ++count;
  }
};

template <class Char>
int Deliver(const Bounded<Char>& result, int capacity) {
  const int needed = static_cast<int>(result.count);
  if (capacity == 0) return needed;
  if (needed > capacity) {
    SetError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return needed;
}

int Fail(DWORD error) {
  SetError(error);
  return 0;
}

int ToWide(UINT codePage, DWORD flags, LPCSTR src, int srcLen, LPWSTR dst, int dstLen) {
  if (!src || srcLen == 0 || dstLen < 0 || (!dst && dstLen > 0)) return Fail(ERROR_INVALID_PARAMETER);
  const Page page = PageOf(codePage);
  if (page == Page::kUnsupported) return Fail(ERROR_INVALID_PARAMETER);
  if (page == Page::kUtf8 && (flags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS))) return Fail(ERROR_INVALID_FLAGS);
  if (page == Page::k1252) {
    const DWORD known = MB_PRECOMPOSED | kMbComposite | kMbUseGlyphChars | MB_ERR_INVALID_CHARS;
    if ((flags & ~known) || ((flags & MB_PRECOMPOSED) && (flags & kMbComposite))) return Fail(ERROR_INVALID_FLAGS);
  }
  // Any negative length means NUL-terminated, the NUL included.
  const size_t n = srcLen < 0 ? std::strlen(src) + 1 : static_cast<size_t>(srcLen);
  const auto* bytes = reinterpret_cast<const unsigned char*>(src);
  if (page == Page::kUtf8 && (flags & MB_ERR_INVALID_CHARS)) {
    std::u16string result;
    if (!DecodeUtf8(bytes, n, true, &result)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
    return Deliver(result, dst, dstLen);
  }
  Bounded<char16_t> out{dst, static_cast<size_t>(dstLen)};
  if (page == Page::kUtf8) {
    DecodeUtf8(bytes, n, false, &out);
  } else {
    // A unit for each byte: the length is known before the text is made.
    const size_t fit = std::min(n, out.capacity);
    for (size_t i = CopyAscii(bytes, fit, dst); i < fit; ++i) dst[i] = From1252(bytes[i]);
    out.count = n;
  }
  return Deliver(out, dstLen);
}

int FromWide(UINT codePage, DWORD flags, LPCWSTR src, int srcLen, LPSTR dst, int dstLen, LPCSTR defaultChar,
             LPBOOL usedDefault) {
  if (!src || srcLen == 0 || dstLen < 0 || (!dst && dstLen > 0)) return Fail(ERROR_INVALID_PARAMETER);
  const Page page = PageOf(codePage);
  if (page == Page::kUnsupported) return Fail(ERROR_INVALID_PARAMETER);
  if (page == Page::kUtf8) {
    if (defaultChar || usedDefault) return Fail(ERROR_INVALID_PARAMETER);
    if (flags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) return Fail(ERROR_INVALID_FLAGS);
  } else {
    const DWORD known = kWcDiscardNs | kWcSepChars | kWcDefaultChar | kWcCompositeCheck | kWcNoBestFitChars;
    if (flags & ~known) return Fail(ERROR_INVALID_FLAGS);
  }
  size_t n = 0;
  if (srcLen < 0) {
    while (src[n]) ++n;
    ++n;
  } else {
    n = static_cast<size_t>(srcLen);
  }
  if (page == Page::kUtf8 && (flags & WC_ERR_INVALID_CHARS)) {
    std::string result;
    if (!EncodeUtf8(src, n, true, &result)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
    return Deliver(result, dst, dstLen);
  }
  Bounded<char> out{dst, static_cast<size_t>(dstLen)};
  const size_t fit = std::min(n, out.capacity);
  if (page == Page::kUtf8) {
    // ASCII stands for itself and is no part of a pair: the units up to the first other one are
    // copied as they are, the rest encoded.
    const size_t ascii = CopyAscii(src, fit, dst);
    out.count = ascii;
    EncodeUtf8(src + ascii, n - ascii, false, &out);
  } else {
    // A byte for each unit, as above; the units past the buffer still tell whether the default
    // character was used.
    const char fallback = defaultChar ? defaultChar[0] : '?';
    bool used = false;
    for (size_t i = CopyAscii(src, fit, dst); i < fit; ++i) {
      const char16_t u = src[i];
      if (u < 0x80) {
        dst[i] = static_cast<char>(u);
        continue;
      }
      const int b = To1252(u);
      used = used || b < 0;
      dst[i] = b < 0 ? fallback : static_cast<char>(b);
    }
    for (size_t i = fit; i < n && !used; ++i) used = To1252(src[i]) < 0;
    out.count = n;
    if (usedDefault) *usedDefault = used ? TRUE : FALSE;
  }
  return Deliver(out, dstLen);
}

}  // namespace
}  // namespace simwin::detail

SIMWIN_API int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                                          LPWSTR lpWideCharStr, int cchWideChar) {
  static const char kApi[] = "MultiByteToWideChar";
  if (auto fault = simwin::EnterCall(kApi, [&] {
        return simwin::CallArgs{{"codepage", simwin::detail::Num(CodePage)}};
      })) {
    simwin::FinishCall(kApi, *fault);
    SetLastError(*fault);
    return 0;
  }
  const int n = simwin::detail::ToWide(CodePage, dwFlags, lpMultiByteStr, cbMultiByte, lpWideCharStr, cchWideChar);
  simwin::FinishCall(kApi, n ? 0 : GetLastError());
  return n;
}

SIMWIN_API int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                                          LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                                          LPBOOL lpUsedDefaultChar) {
  static const char kApi[] = "WideCharToMultiByte";
  if (auto fault = simwin::EnterCall(kApi, [&] {
        return simwin::CallArgs{{"codepage", simwin::detail::Num(CodePage)}};
      })) {
    simwin::FinishCall(kApi, *fault);
    SetLastError(*fault);
    return 0;
  }
  const int n = simwin::detail::FromWide(CodePage, dwFlags, lpWideCharStr, cchWideChar, lpMultiByteStr, cbMultiByte,
                                         lpDefaultChar, lpUsedDefaultChar);
  simwin::FinishCall(kApi, n ? 0 : GetLastError());
  return n;
}
