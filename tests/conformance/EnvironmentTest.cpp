// ExpandEnvironmentStringsA: what it expands, what it leaves, and the sizes it answers (the
// terminating NUL counted; a buffer too small gets the size needed and nothing past its end).
#include <cstring>

#include "tests/conformance/ConformanceSupport.h"

namespace conformance {
namespace {

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string Expand(const char* text) {
  char out[1024];
  const DWORD n = ExpandEnvironmentStringsA(text, out, sizeof(out));
  EXPECT_GT(n, 0u);
  EXPECT_LE(n, sizeof(out));
  EXPECT_EQ(std::strlen(out) + 1, n);
  return out;
}

TEST(ConformanceEnvironment, SystemFolders) {
  // Windows sits on C: on every machine these run on; Wine writes "windows" in lower case.
  EXPECT_TRUE(SameIgnoringCase("C:\\Windows", Expand("%SystemRoot%"))) << Expand("%SystemRoot%");
  EXPECT_EQ(Expand("%SystemRoot%"), Expand("%windir%"));
  EXPECT_EQ(Expand("%SystemRoot%"), Expand("%SYSTEMROOT%")) << "names ignore case";
  EXPECT_EQ(Expand("%SystemRoot%") + "\\MEMORY.DMP", Expand("%SystemRoot%\\MEMORY.DMP"));
  EXPECT_TRUE(SameIgnoringCase("C:\\ProgramData", Expand("%ProgramData%"))) << Expand("%ProgramData%");
}

TEST(ConformanceEnvironment, WhatStaysAsWritten) {
  const char* const kept[] = {"%SgConformanceNoSuchVariable%", "plain text", "100%", "%%", "%",
                              "50% of %SgConformanceNoSuchVariable", "%SgConformanceNoSuchVariable%SystemRoot%"};
  for (const char* text : kept) {
    SCOPED_TRACE(text);
    EXPECT_EQ(text, Expand(text));
  }
}

TEST(ConformanceEnvironment, SizesCountTheNul) {
  const std::string expanded = Expand("%SystemRoot%\\Minidump");
  const DWORD needed = static_cast<DWORD>(expanded.size() + 1);

  EXPECT_EQ(needed, ExpandEnvironmentStringsA("%SystemRoot%\\Minidump", NULL, 0));

  CanaryBuffer exact(needed);
  EXPECT_EQ(needed, ExpandEnvironmentStringsA("%SystemRoot%\\Minidump", reinterpret_cast<char*>(exact.data()),
                                              exact.size()));
  EXPECT_EQ(expanded, reinterpret_cast<const char*>(exact.data()));
  EXPECT_TRUE(exact.UntouchedFrom(needed));

  // Too small by one: the size needed again, and nothing written past the size given.
  CanaryBuffer small(needed - 1);
  EXPECT_EQ(needed, ExpandEnvironmentStringsA("%SystemRoot%\\Minidump", reinterpret_cast<char*>(small.data()),
                                              small.size()));
  EXPECT_TRUE(small.UntouchedFrom(small.size()));

  char empty[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(1u, ExpandEnvironmentStringsA("", empty, sizeof(empty)));
  EXPECT_EQ('\0', empty[0]);
}

}  // namespace
}  // namespace conformance
