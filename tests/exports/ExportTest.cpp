// The module library exports CModuleSelfGuard and CSingleton<CModuleSelfGuard> and nothing
// else: the host finds exactly these, and no inner class leaks into its symbol space.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<std::string> ExportedSymbols() {
  std::string cmd = std::string("nm -D --defined-only --demangle '") + SG_MODULE_LIBRARY + "'";
  std::vector<std::string> symbols;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return symbols;
  char line[4096];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    // "<address> <type> <name>"
    size_t first = s.find(' ');
    size_t second = first == std::string::npos ? first : s.find(' ', first + 1);
    if (second != std::string::npos) symbols.push_back(s.substr(second + 1));
  }
  pclose(pipe);
  return symbols;
}

bool Contains(const std::vector<std::string>& symbols, const std::string& part) {
  for (const auto& s : symbols)
    if (s.find(part) != std::string::npos) return true;
  return false;
}

TEST(ExportTest, OnlyTheModuleClassAndItsSingletonAreExported) {
  std::vector<std::string> symbols = ExportedSymbols();
  ASSERT_FALSE(symbols.empty()) << "nm found no dynamic symbols in " << SG_MODULE_LIBRARY;
  for (const auto& s : symbols) {
    EXPECT_NE(s.find("CModuleSelfGuard"), std::string::npos) << "unexpected export: " << s;
  }
}

TEST(ExportTest, TheHostFindsEverythingItCalls) {
  std::vector<std::string> symbols = ExportedSymbols();
  const char* required[] = {
      "CModuleSelfGuard::IsWork()",
      "CModuleSelfGuard::StartWork()",
      "CModuleSelfGuard::StopWork()",
      "CModuleSelfGuard::StartSelfGuardModuleForUninstall()",
      "CModuleSelfGuard::UninstallSelfGuardForUninstall()",
      "CModuleSelfGuard::DisableServiceProtectFroUpdate()",
      "CSingleton<CModuleSelfGuard>::NewInstance()",
      "CSingleton<CModuleSelfGuard>::GetInstance()",
      "CSingleton<CModuleSelfGuard>::RemoveInstance()",
      "CSingleton<CModuleSelfGuard>::m_pInstance",
      "CSingleton<CModuleSelfGuard>::m_nRef",
      "vtable for CModuleSelfGuard",
  };
  for (const char* name : required) {
    EXPECT_TRUE(Contains(symbols, name)) << "missing export: " << name;
  }
}

}  // namespace
