// The OS identity as SetOs shapes it, seen through the Win32 calls the module makes, and how
// those calls show in the call record and take injected faults.
#include <cstring>
#include <iterator>
#include <map>

#include "platform/simwin/SimSystem.h"
#include "tests/simwin/SimwinTest.h"

namespace simwintest {
namespace {

using SimwinSystem = SimwinTest;

constexpr uint32_t kInjected = 1117;  // ERROR_IO_DEVICE: a code no emulated function makes up
constexpr NTSTATUS kStatusUnsuccessful = static_cast<NTSTATUS>(0xC0000001);

typedef NTSTATUS(WINAPI* RtlGetVersionFn)(PRTL_OSVERSIONINFOW);

RtlGetVersionFn FindRtlGetVersion() {
  return reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void (*)(void)>(GetProcAddress(GetModuleHandleW(u"ntdll.dll"), "RtlGetVersion")));
}

// RtlGetVersion's extended record, over canaries.
RTL_OSVERSIONINFOEXW QueryVersion(NTSTATUS* status) {
  RTL_OSVERSIONINFOEXW v;
  std::memset(&v, 0xCC, sizeof(v));
  v.dwOSVersionInfoSize = sizeof(v);
  RtlGetVersionFn rtlGetVersion = FindRtlGetVersion();
  *status = rtlGetVersion ? rtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&v)) : -1;
  return v;
}

std::string Text(const WCHAR* wide) {
  std::string out;
  for (; *wide; ++wide) out += static_cast<char>(*wide);
  return out;
}

OSVERSIONINFOEXW Request() {
  OSVERSIONINFOEXW request;
  std::memset(&request, 0, sizeof(request));
  request.dwOSVersionInfoSize = sizeof(request);
  return request;
}

bool IsProductType(BYTE type) {
  OSVERSIONINFOEXW request = Request();
  request.wProductType = type;
  SetLastError(0);
  const BOOL holds = VerifyVersionInfoW(&request, VER_PRODUCT_TYPE, VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL));
  if (!holds) {
    EXPECT_EQ(static_cast<DWORD>(ERROR_OLD_WIN_VERSION), GetLastError());
  }
  return holds;
}

// Major, minor and service pack major all at least the given ones, as the version helpers ask.
bool AtLeast(DWORD major, DWORD minor, WORD servicePackMajor) {
  OSVERSIONINFOEXW request = Request();
  request.dwMajorVersion = major;
  request.dwMinorVersion = minor;
  request.wServicePackMajor = servicePackMajor;
  ULONGLONG conditions = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
  conditions = VerSetConditionMask(conditions, VER_MINORVERSION, VER_GREATER_EQUAL);
  conditions = VerSetConditionMask(conditions, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  return VerifyVersionInfoW(&request, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, conditions);
}

simwin::OsSettings Settings(uint32_t major, uint32_t minor, uint32_t build, uint16_t servicePack, uint8_t productType,
                            uint16_t architecture) {
  simwin::OsSettings os;
  os.major = major;
  os.minor = minor;
  os.build = build;
  os.servicePackMajor = servicePack;
  os.productType = productType;
  os.architecture = architecture;
  return os;
}

struct OsCase {
  const char* label;
  simwin::OsSettings os;
  uint16_t suiteMask;
  const char* servicePackText;
  DWORD pageSize;
  DWORD processorType;
  uintptr_t maxAddress;
};

class SimwinOsVariants : public SimwinTest, public ::testing::WithParamInterface<OsCase> {};

TEST_P(SimwinOsVariants, SeenThroughTheApi) {
  const OsCase& c = GetParam();
  simwin::SetOs(c.os);

  NTSTATUS status = 0;
  const RTL_OSVERSIONINFOEXW v = QueryVersion(&status);
  ASSERT_EQ(STATUS_SUCCESS, status);
  EXPECT_EQ(c.os.major, v.dwMajorVersion);
  EXPECT_EQ(c.os.minor, v.dwMinorVersion);
  EXPECT_EQ(c.os.build, v.dwBuildNumber);
  EXPECT_EQ(static_cast<DWORD>(VER_PLATFORM_WIN32_NT), v.dwPlatformId);
  EXPECT_EQ(c.servicePackText, Text(v.szCSDVersion));
  EXPECT_EQ(c.os.servicePackMajor, v.wServicePackMajor);
  EXPECT_EQ(c.os.servicePackMinor, v.wServicePackMinor);
  EXPECT_EQ(c.suiteMask, v.wSuiteMask);
  EXPECT_EQ(c.os.productType, v.wProductType);

  // Exactly one product type matches; a domain controller is not VER_NT_SERVER.
  EXPECT_EQ(c.os.productType == VER_NT_WORKSTATION, IsProductType(VER_NT_WORKSTATION));
  EXPECT_EQ(c.os.productType == VER_NT_DOMAIN_CONTROLLER, IsProductType(VER_NT_DOMAIN_CONTROLLER));
  EXPECT_EQ(c.os.productType == VER_NT_SERVER, IsProductType(VER_NT_SERVER));

  EXPECT_TRUE(AtLeast(c.os.major, c.os.minor, c.os.servicePackMajor));
  EXPECT_FALSE(AtLeast(c.os.major, c.os.minor + 1, 0));
  EXPECT_FALSE(AtLeast(c.os.major, c.os.minor, static_cast<WORD>(c.os.servicePackMajor + 1)));
  EXPECT_TRUE(AtLeast(c.os.major - 1, c.os.minor + 5, 9)) << "a lower major is lower whatever follows";

  SYSTEM_INFO info;
  GetNativeSystemInfo(&info);
  EXPECT_EQ(c.os.architecture, info.wProcessorArchitecture);
  EXPECT_EQ(c.pageSize, info.dwPageSize);
  EXPECT_EQ(c.processorType, info.dwProcessorType);
  EXPECT_EQ(reinterpret_cast<LPVOID>(c.maxAddress), info.lpMaximumApplicationAddress);
  EXPECT_EQ(65536u, info.dwAllocationGranularity);
}

constexpr uint16_t kWorkstationSuite = VER_SUITE_SINGLEUSERTS;
constexpr uint16_t kServerSuite = VER_SUITE_TERMINAL | VER_SUITE_SINGLEUSERTS;
constexpr uintptr_t k64BitTop = 0x7FFFFFFEFFFF;

INSTANTIATE_TEST_SUITE_P(
    Machines, SimwinOsVariants,
    ::testing::Values(
        OsCase{"Default", simwin::OsSettings(), kWorkstationSuite, "", 4096, 8664, k64BitTop},
        OsCase{"Windows81", Settings(6, 3, 9600, 0, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_AMD64),
               kWorkstationSuite, "", 4096, 8664, k64BitTop},
        OsCase{"Windows7Sp1", Settings(6, 1, 7601, 1, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_AMD64),
               kWorkstationSuite, "Service Pack 1", 4096, 8664, k64BitTop},
        OsCase{"Server2019", Settings(10, 0, 17763, 0, VER_NT_SERVER, PROCESSOR_ARCHITECTURE_AMD64), kServerSuite,
               "", 4096, 8664, k64BitTop},
        OsCase{"DomainController", Settings(10, 0, 17763, 0, VER_NT_DOMAIN_CONTROLLER, PROCESSOR_ARCHITECTURE_AMD64),
               kServerSuite, "", 4096, 8664, k64BitTop},
        OsCase{"X86", Settings(10, 0, 19045, 0, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_INTEL), kWorkstationSuite,
               "", 4096, 586, 0x7FFEFFFF},
        OsCase{"Itanium", Settings(6, 1, 7601, 1, VER_NT_SERVER, PROCESSOR_ARCHITECTURE_IA64), kServerSuite,
               "Service Pack 1", 8192, 2200, 0x6FBFFFEFFFF}),
    [](const ::testing::TestParamInfo<OsCase>& info) { return std::string(info.param.label); });

TEST_F(SimwinSystem, ResetRestoresAWindows10Workstation) {
  simwin::OsSettings changed = Settings(6, 1, 7601, 1, VER_NT_SERVER, PROCESSOR_ARCHITECTURE_INTEL);
  changed.rtlGetVersionMissing = true;
  changed.rtlGetVersionStatus = kStatusUnsuccessful;
  simwin::SetOs(changed);
  EXPECT_EQ(7601u, simwin::Os().build);
  EXPECT_TRUE(simwin::Os().rtlGetVersionMissing);

  simwin::ResetMachine(Dir());
  const simwin::OsSettings os = simwin::Os();
  EXPECT_EQ(10u, os.major);
  EXPECT_EQ(0u, os.minor);
  EXPECT_EQ(19045u, os.build);
  EXPECT_EQ(0, os.servicePackMajor);
  EXPECT_EQ(VER_NT_WORKSTATION, os.productType);
  EXPECT_EQ(PROCESSOR_ARCHITECTURE_AMD64, os.architecture);
  EXPECT_FALSE(os.rtlGetVersionMissing);
  EXPECT_EQ(0, os.rtlGetVersionStatus);
  NTSTATUS status = -1;
  EXPECT_EQ(19045u, QueryVersion(&status).dwBuildNumber);
  EXPECT_EQ(STATUS_SUCCESS, status);
}

TEST_F(SimwinSystem, MissingEntryPointIsNotFound) {
  simwin::OsSettings os;
  os.rtlGetVersionMissing = true;
  simwin::SetOs(os);
  HMODULE ntdll = GetModuleHandleW(u"ntdll.dll");
  ASSERT_NE(nullptr, ntdll) << "ntdll itself is still there";
  SetLastError(0);
  EXPECT_EQ(nullptr, GetProcAddress(ntdll, "RtlGetVersion"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
  // VerifyVersionInfoW does not depend on it.
  EXPECT_TRUE(IsProductType(VER_NT_WORKSTATION));
}

TEST_F(SimwinSystem, FailingStatusLeavesTheRecordAlone) {
  simwin::OsSettings os;
  os.rtlGetVersionStatus = kStatusUnsuccessful;
  simwin::SetOs(os);
  RtlGetVersionFn rtlGetVersion = FindRtlGetVersion();
  ASSERT_NE(nullptr, rtlGetVersion);
  // The status stands in for whatever the call would have answered, a refused size included.
  for (DWORD size : {static_cast<DWORD>(sizeof(RTL_OSVERSIONINFOEXW)), static_cast<DWORD>(sizeof(RTL_OSVERSIONINFOW)),
                     0u}) {
    SCOPED_TRACE(size);
    RTL_OSVERSIONINFOEXW v;
    std::memset(&v, 0xCC, sizeof(v));
    v.dwOSVersionInfoSize = size;
    EXPECT_EQ(kStatusUnsuccessful, rtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&v)));
    EXPECT_EQ(0xCCCCCCCCu, v.dwMajorVersion);
    EXPECT_EQ(0xCCCCu, v.wServicePackMajor);
  }
}

// Version checks that need a machine with a service pack, which the default one lacks.
TEST_F(SimwinSystem, ServicePackTakesPartInTheVersion) {
  simwin::SetOs(Settings(6, 1, 7601, 1, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_AMD64));
  struct Case {
    const char* label;
    DWORD typeMask;
    WORD servicePackMajor;
    ULONGLONG conditions;
    bool holds;
  };
  const DWORD allFour = VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR;
  const DWORD belowMajor = VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR;
  auto mask = [](std::initializer_list<std::pair<DWORD, BYTE>> list) {
    ULONGLONG m = 0;
    for (const auto& [type, condition] : list) m = VerSetConditionMask(m, type, condition);
    return m;
  };
  const Case cases[] = {
      {"GreaterMinorGovernsServicePack", belowMajor, 0, mask({{VER_MINORVERSION, VER_GREATER}}), true},
      {"EqualMajorLeavesMinorWithoutCondition", allFour, 0,
       mask({{VER_MAJORVERSION, VER_EQUAL}, {VER_SERVICEPACKMAJOR, VER_GREATER}}), false},
      {"GreaterEqualMajorGovernsThroughEqualMinor", allFour, 0,
       mask({{VER_MAJORVERSION, VER_GREATER_EQUAL}, {VER_MINORVERSION, VER_EQUAL}, {VER_SERVICEPACKMAJOR, VER_GREATER}}),
       true},
      {"StrictConditionOnEqualVersionFails", allFour, 1, mask({{VER_MAJORVERSION, VER_GREATER}}), false},
      {"ServicePackAlone", VER_SERVICEPACKMAJOR, 1, mask({{VER_SERVICEPACKMAJOR, VER_EQUAL}}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OSVERSIONINFOEXW request = Request();
    request.dwMajorVersion = 6;
    request.dwMinorVersion = 1;
    request.wServicePackMajor = c.servicePackMajor;
    SetLastError(0);
    EXPECT_EQ(c.holds, VerifyVersionInfoW(&request, c.typeMask, c.conditions) != FALSE);
    if (!c.holds) {
      EXPECT_EQ(static_cast<DWORD>(ERROR_OLD_WIN_VERSION), GetLastError());
    }
  }
  // What the version helpers ask for "Windows 7 SP1 or later".
  EXPECT_TRUE(AtLeast(6, 1, 1));
  simwin::SetOs(Settings(6, 1, 7600, 0, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_AMD64));
  EXPECT_FALSE(AtLeast(6, 1, 1));
}

// ---------------------------------------------------------------------------------------------
// Call record and faults
// ---------------------------------------------------------------------------------------------

TEST_F(SimwinSystem, CallsAreRecordedWithTheirArgumentsAndResults) {
  GetModuleHandleW(u"NTDLL.dll");
  GetModuleHandleW(u"nosuch.dll");
  GetProcAddress(GetModuleHandleW(u"kernel32.dll"), "RtlGetVersion");
  NTSTATUS status = 0;
  QueryVersion(&status);
  OSVERSIONINFOEXW request = Request();
  request.wProductType = VER_NT_SERVER;
  VerifyVersionInfoW(&request, VER_PRODUCT_TYPE, VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL));
  SYSTEM_INFO info;
  GetNativeSystemInfo(&info);

  struct Expected {
    const char* api;
    simwin::CallArgs args;
    uint32_t result;
  };
  const Expected expected[] = {
      {"GetModuleHandleW", {{"module", "NTDLL.dll"}}, 0},
      {"GetModuleHandleW", {{"module", "nosuch.dll"}}, ERROR_MOD_NOT_FOUND},
      {"GetModuleHandleW", {{"module", "kernel32.dll"}}, 0},
      {"GetProcAddress", {{"module", "kernel32.dll"}, {"proc", "RtlGetVersion"}}, ERROR_PROC_NOT_FOUND},
      {"GetModuleHandleW", {{"module", "ntdll.dll"}}, 0},
      {"GetProcAddress", {{"module", "ntdll.dll"}, {"proc", "RtlGetVersion"}}, 0},
      {"RtlGetVersion", {{"size", "284"}}, 0},
      {"VerifyVersionInfoW", {{"typeMask", "128"}, {"conditionMask", "2097152"}}, ERROR_OLD_WIN_VERSION},
      {"GetNativeSystemInfo", {}, 0},
  };
  const std::vector<simwin::CallRecord> calls = simwin::Calls();
  ASSERT_EQ(std::size(expected), calls.size()) << "VerSetConditionMask is not recorded";
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i].api, calls[i].api);
    EXPECT_EQ(expected[i].args, calls[i].args);
    EXPECT_EQ(expected[i].result, calls[i].result);
  }
}

TEST_F(SimwinSystem, InjectedFaultsFailTheCall) {
  auto fault = [](const std::string& api, std::map<std::string, std::string> match) {
    simwin::AddFault(simwin::FaultSpec{api, std::move(match), kInjected, 1});
  };

  fault("GetModuleHandleW", {{"module", "ntdll.dll"}});
  SetLastError(0);
  EXPECT_EQ(nullptr, GetModuleHandleW(u"ntdll.dll"));
  EXPECT_EQ(kInjected, GetLastError());
  HMODULE ntdll = GetModuleHandleW(u"ntdll.dll");
  EXPECT_NE(nullptr, ntdll) << "one count only";

  fault("GetProcAddress", {{"proc", "RtlGetVersion"}});
  SetLastError(0);
  EXPECT_EQ(nullptr, GetProcAddress(ntdll, "RtlGetVersion"));
  EXPECT_EQ(kInjected, GetLastError());

  // RtlGetVersion answers the injected code as its status.
  fault("RtlGetVersion", {{"size", "284"}});
  NTSTATUS status = 0;
  QueryVersion(&status);
  EXPECT_EQ(static_cast<NTSTATUS>(kInjected), status);
  EXPECT_EQ(kInjected, simwin::CallsOf("RtlGetVersion").back().result);

  fault("VerifyVersionInfoW", {});
  OSVERSIONINFOEXW request = Request();
  request.wProductType = VER_NT_WORKSTATION;
  SetLastError(0);
  EXPECT_FALSE(VerifyVersionInfoW(&request, VER_PRODUCT_TYPE, VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL)))
      << "though the machine is a workstation";
  EXPECT_EQ(kInjected, GetLastError());

  // Nothing can fail without a result to fail with: the info is filled all the same.
  fault("GetNativeSystemInfo", {});
  SYSTEM_INFO info;
  std::memset(&info, 0, sizeof(info));
  GetNativeSystemInfo(&info);
  EXPECT_EQ(4096u, info.dwPageSize);
  EXPECT_EQ(0u, simwin::CallsOf("GetNativeSystemInfo").back().result);
}

}  // namespace
}  // namespace simwintest
