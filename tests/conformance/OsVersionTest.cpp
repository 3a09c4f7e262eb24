// The OS identity calls: finding RtlGetVersion through GetModuleHandleW and GetProcAddress,
// RtlGetVersion with both record sizes, VerSetConditionMask, VerifyVersionInfoW and
// GetNativeSystemInfo.
//
// On simwin the machine is a fresh one, so the expected identity is OsSettings' defaults. On
// Windows there is nothing to compare with but the system itself: RtlGetVersion for the true
// version, and GetVersionExW for the version VerifyVersionInfoW compares with, which for a
// program without a manifest naming Windows 8.1 or later is 6.2.
#include <cstring>
#include <utility>

#include "tests/conformance/ConformanceSupport.h"

#ifndef _WIN32
#include "platform/simwin/SimSystem.h"
#endif

namespace conformance {
namespace {

using ConformanceOsVersion = ConformanceTest;

static_assert(sizeof(RTL_OSVERSIONINFOW) == 276, "the basic version record");
static_assert(sizeof(RTL_OSVERSIONINFOEXW) == 284, "the extended version record");

typedef NTSTATUS(WINAPI* RtlGetVersionFn)(PRTL_OSVERSIONINFOW);

// Through void(*)(void), which every function pointer type converts to without complaint.
RtlGetVersionFn FindRtlGetVersion() {
  HMODULE ntdll = GetModuleHandleW(SG_WIDE("ntdll.dll"));
  if (!ntdll) return NULL;
  return reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void (*)(void)>(GetProcAddress(ntdll, "RtlGetVersion")));
}

// The version VerifyVersionInfoW compares with.
OSVERSIONINFOEXW ApparentVersion() {
  OSVERSIONINFOEXW v;
  std::memset(&v, 0, sizeof(v));
  v.dwOSVersionInfoSize = sizeof(v);
#ifdef _WIN32
  GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&v));
#else
  const simwin::OsSettings os;
  v.dwMajorVersion = os.major;
  v.dwMinorVersion = os.minor;
  v.dwBuildNumber = os.build;
  v.dwPlatformId = VER_PLATFORM_WIN32_NT;
  v.wServicePackMajor = os.servicePackMajor;
  v.wServicePackMinor = os.servicePackMinor;
  v.wProductType = os.productType;
#endif
  return v;
}

// ---------------------------------------------------------------------------------------------
// GetModuleHandleW and GetProcAddress
// ---------------------------------------------------------------------------------------------

TEST_F(ConformanceOsVersion, NtdllAndKernel32AreLoadedUnderAnySpelling) {
  struct Case {
    const WCHAR* name;
    bool ntdll;
  };
  const Case cases[] = {{SG_WIDE("ntdll.dll"), true},      {SG_WIDE("NTDLL.DLL"), true},   {SG_WIDE("Ntdll"), true},
                        {SG_WIDE("kernel32.dll"), false}, {SG_WIDE("KERNEL32"), false}};
  HMODULE ntdll = GetModuleHandleW(SG_WIDE("ntdll.dll"));
  HMODULE kernel32 = GetModuleHandleW(SG_WIDE("kernel32.dll"));
  ASSERT_NE(nullptr, ntdll);
  ASSERT_NE(nullptr, kernel32);
  EXPECT_NE(ntdll, kernel32);
  for (const Case& c : cases) {
    SetLastError(kUntouched);
    HMODULE h = GetModuleHandleW(c.name);
    EXPECT_EQ(c.ntdll ? ntdll : kernel32, h) << "case " << (&c - cases);
    EXPECT_LAST_ERROR(kUntouched);
  }
}

TEST_F(ConformanceOsVersion, ModulesThatAreNotLoadedAreNotFound) {
  // A trailing dot means the name has no extension, so "ntdll." is not ntdll.dll.
  for (const WCHAR* name : {SG_WIDE("sgconformance_nosuch.dll"), SG_WIDE(""), SG_WIDE("ntdll.")}) {
    SetLastError(kUntouched);
    EXPECT_EQ(nullptr, GetModuleHandleW(name));
    EXPECT_LAST_ERROR(ERROR_MOD_NOT_FOUND);
  }
}

TEST_F(ConformanceOsVersion, GetProcAddressFindsRtlGetVersionOnly) {
  HMODULE ntdll = GetModuleHandleW(SG_WIDE("ntdll.dll"));
  ASSERT_NE(nullptr, ntdll);
  SetLastError(kUntouched);
  EXPECT_NE(nullptr, GetProcAddress(ntdll, "RtlGetVersion"));
  EXPECT_LAST_ERROR(kUntouched);

  static char notAModule[4096];
  struct Case {
    HMODULE module;
    const char* proc;
    DWORD error;
  };
  const Case cases[] = {
      {ntdll, "SgConformanceNoSuchProc", ERROR_PROC_NOT_FOUND},
      {ntdll, "rtlgetversion", ERROR_PROC_NOT_FOUND},  // names are matched exactly
      {reinterpret_cast<HMODULE>(notAModule), "RtlGetVersion", ERROR_MOD_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proc);
    SetLastError(kUntouched);
    EXPECT_EQ(nullptr, GetProcAddress(c.module, c.proc));
    EXPECT_LAST_ERROR(c.error);
  }
}

// ---------------------------------------------------------------------------------------------
// RtlGetVersion
// ---------------------------------------------------------------------------------------------

// A version record that says it has `size` bytes, in a buffer of canaries as large as the
// extended record.
class VersionRecord {
 public:
  explicit VersionRecord(DWORD size) : buffer_(sizeof(RTL_OSVERSIONINFOEXW)) {
    std::memcpy(buffer_.data(), &size, sizeof(size));
  }
  PRTL_OSVERSIONINFOW get() { return reinterpret_cast<PRTL_OSVERSIONINFOW>(buffer_.data()); }
  RTL_OSVERSIONINFOEXW Ex() {
    RTL_OSVERSIONINFOEXW out;
    std::memcpy(&out, buffer_.data(), sizeof(out));
    return out;
  }
  bool UntouchedFrom(size_t offset) const { return buffer_.UntouchedFrom(offset); }

 private:
  CanaryBuffer buffer_;
};

TEST_F(ConformanceOsVersion, RtlGetVersionFillsTheExtendedRecord) {
  RtlGetVersionFn rtlGetVersion = FindRtlGetVersion();
  ASSERT_NE(nullptr, rtlGetVersion);
  VersionRecord record(sizeof(RTL_OSVERSIONINFOEXW));
  SetLastError(kUntouched);
  EXPECT_EQ(STATUS_SUCCESS, rtlGetVersion(record.get()));
  EXPECT_LAST_ERROR(kUntouched);
  const RTL_OSVERSIONINFOEXW v = record.Ex();

  EXPECT_EQ(sizeof(RTL_OSVERSIONINFOEXW), v.dwOSVersionInfoSize);
  EXPECT_EQ(static_cast<DWORD>(VER_PLATFORM_WIN32_NT), v.dwPlatformId);
  EXPECT_TRUE(v.wProductType == VER_NT_WORKSTATION || v.wProductType == VER_NT_DOMAIN_CONTROLLER ||
              v.wProductType == VER_NT_SERVER)
      << static_cast<int>(v.wProductType);
  if (v.wServicePackMajor == 0 && v.wServicePackMinor == 0) {
    EXPECT_EQ(0, v.szCSDVersion[0]) << "no service pack, no service pack text";
  }
  EXPECT_TRUE(record.UntouchedFrom(sizeof(RTL_OSVERSIONINFOEXW)));
#ifdef _WIN32
  EXPECT_GE(v.dwMajorVersion, 5u);
#else
  const simwin::OsSettings os;
  EXPECT_EQ(os.major, v.dwMajorVersion);
  EXPECT_EQ(os.minor, v.dwMinorVersion);
  EXPECT_EQ(os.build, v.dwBuildNumber);
  EXPECT_EQ(os.servicePackMajor, v.wServicePackMajor);
  EXPECT_EQ(os.servicePackMinor, v.wServicePackMinor);
  EXPECT_EQ(os.productType, v.wProductType);
  // What a Windows 10 workstation reports: single-user terminal services.
  EXPECT_EQ(VER_SUITE_SINGLEUSERTS, v.wSuiteMask);
#endif
}

TEST_F(ConformanceOsVersion, RtlGetVersionFillsOnlyTheBasicRecordWhenGivenThatSize) {
  RtlGetVersionFn rtlGetVersion = FindRtlGetVersion();
  ASSERT_NE(nullptr, rtlGetVersion);
  VersionRecord extended(sizeof(RTL_OSVERSIONINFOEXW));
  ASSERT_EQ(STATUS_SUCCESS, rtlGetVersion(extended.get()));
  VersionRecord basic(sizeof(RTL_OSVERSIONINFOW));
  SetLastError(kUntouched);
  EXPECT_EQ(STATUS_SUCCESS, rtlGetVersion(basic.get()));
  EXPECT_LAST_ERROR(kUntouched);

  const RTL_OSVERSIONINFOEXW want = extended.Ex(), got = basic.Ex();
  EXPECT_EQ(sizeof(RTL_OSVERSIONINFOW), got.dwOSVersionInfoSize);
  EXPECT_EQ(want.dwMajorVersion, got.dwMajorVersion);
  EXPECT_EQ(want.dwMinorVersion, got.dwMinorVersion);
  EXPECT_EQ(want.dwBuildNumber, got.dwBuildNumber);
  EXPECT_EQ(want.dwPlatformId, got.dwPlatformId);
  EXPECT_EQ(0, std::memcmp(want.szCSDVersion, got.szCSDVersion, sizeof(want.szCSDVersion)));
  EXPECT_TRUE(basic.UntouchedFrom(sizeof(RTL_OSVERSIONINFOW))) << "no room for the extended fields";
}

TEST_F(ConformanceOsVersion, RtlGetVersionRefusesOtherSizes) {
  WINE_DIFFERS("it accepts any size and fills the basic record");
  RtlGetVersionFn rtlGetVersion = FindRtlGetVersion();
  ASSERT_NE(nullptr, rtlGetVersion);
  for (DWORD size : {0u, 148u, 156u, 275u, 277u, 283u, 285u}) {
    SCOPED_TRACE(size);
    VersionRecord record(size);
    SetLastError(kUntouched);
    EXPECT_EQ(static_cast<NTSTATUS>(STATUS_INVALID_PARAMETER), rtlGetVersion(record.get()));
    EXPECT_LAST_ERROR(kUntouched);
    EXPECT_TRUE(record.UntouchedFrom(sizeof(DWORD)));
  }
}

// ---------------------------------------------------------------------------------------------
// VerSetConditionMask
// ---------------------------------------------------------------------------------------------

TEST(ConformanceVerSetConditionMask, ThreeBitsPerTypeInTheOrderOfTheTypeBits) {
  struct Case {
    ULONGLONG start;
    DWORD type;
    BYTE condition;
    ULONGLONG expected;
  };
  const Case cases[] = {
      {0, VER_MINORVERSION, VER_EQUAL, 0x1},
      {0, VER_MAJORVERSION, VER_GREATER_EQUAL, 0x3ull << 3},
      {0, VER_BUILDNUMBER, VER_LESS, 0x4ull << 6},
      {0, VER_PLATFORMID, VER_EQUAL, 0x1ull << 9},
      {0, VER_SERVICEPACKMINOR, VER_LESS_EQUAL, 0x5ull << 12},
      {0, VER_SERVICEPACKMAJOR, VER_GREATER, 0x2ull << 15},
      {0, VER_SUITENAME, VER_AND, 0x6ull << 18},
      {0, VER_PRODUCT_TYPE, VER_OR, 0x7ull << 21},
      // What is already there stays; the same type's bits are ORed.
      {0x3ull << 3, VER_PRODUCT_TYPE, VER_EQUAL, (0x3ull << 3) | (0x1ull << 21)},
      {0x1, VER_MINORVERSION, VER_GREATER, 0x3},
      // The condition keeps three bits: 9 is VER_EQUAL, 8 is nothing.
      {0, VER_MINORVERSION, 9, 0x1},
      {0x5, VER_MINORVERSION, 8, 0x5},
      // No type, or a bit that names no type: nothing changes.
      {0x5, 0, VER_EQUAL, 0x5},
      {0x5, 0x100, VER_EQUAL, 0x5},
      // Several type bits: the highest one takes the condition.
      {0, VER_MAJORVERSION | VER_MINORVERSION, VER_EQUAL, 0x1ull << 3},
      {0, VER_PRODUCT_TYPE | VER_SUITENAME, VER_EQUAL, 0x1ull << 21},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, VerSetConditionMask(c.start, c.type, c.condition)) << "case " << (&c - cases);
  }
}

// ---------------------------------------------------------------------------------------------
// VerifyVersionInfoW
// ---------------------------------------------------------------------------------------------

typedef std::pair<DWORD, BYTE> TypeCondition;

template <class Range>
ULONGLONG ConditionsOf(const Range& typeConditions) {
  ULONGLONG mask = 0;
  for (const auto& [type, condition] : typeConditions) {
    if (type) mask = VerSetConditionMask(mask, type, condition);
  }
  return mask;
}

ULONGLONG Conditions(std::initializer_list<TypeCondition> typeConditions) { return ConditionsOf(typeConditions); }

// The result and the last error a check leaves: 0 when it holds.
DWORD Check(OSVERSIONINFOEXW request, DWORD typeMask, ULONGLONG conditionMask) {
  SetLastError(kUntouched);
  const BOOL holds = VerifyVersionInfoW(&request, typeMask, conditionMask);
  const DWORD error = GetLastError();
  if (holds) return error == kUntouched ? 0 : error;  // a success that touched the error shows
  return error;
}

// The module's own question: is this a server, or a workstation? A domain controller is
// neither VER_NT_SERVER nor VER_NT_WORKSTATION.
TEST_F(ConformanceOsVersion, ProductTypeMatchesOnlyItself) {
  RtlGetVersionFn rtlGetVersion = FindRtlGetVersion();
  ASSERT_NE(nullptr, rtlGetVersion);
  VersionRecord record(sizeof(RTL_OSVERSIONINFOEXW));
  ASSERT_EQ(STATUS_SUCCESS, rtlGetVersion(record.get()));
  const BYTE actual = record.Ex().wProductType;

  for (BYTE type : {VER_NT_WORKSTATION, VER_NT_DOMAIN_CONTROLLER, VER_NT_SERVER}) {
    SCOPED_TRACE(static_cast<int>(type));
    OSVERSIONINFOEXW request;
    std::memset(&request, 0, sizeof(request));
    request.dwOSVersionInfoSize = sizeof(request);
    request.wProductType = type;
    EXPECT_EQ(type == actual ? 0u : static_cast<DWORD>(ERROR_OLD_WIN_VERSION),
              Check(request, VER_PRODUCT_TYPE, Conditions({{VER_PRODUCT_TYPE, VER_EQUAL}})));
  }
  OSVERSIONINFOEXW atLeastWorkstation;
  std::memset(&atLeastWorkstation, 0, sizeof(atLeastWorkstation));
  atLeastWorkstation.dwOSVersionInfoSize = sizeof(atLeastWorkstation);
  atLeastWorkstation.wProductType = VER_NT_WORKSTATION;
  EXPECT_EQ(0u, Check(atLeastWorkstation, VER_PRODUCT_TYPE, Conditions({{VER_PRODUCT_TYPE, VER_GREATER_EQUAL}})));
}

TEST_F(ConformanceOsVersion, MajorVersionComparesWithEachCondition) {
  const OSVERSIONINFOEXW apparent = ApparentVersion();
  ASSERT_GE(apparent.dwMajorVersion, 5u);
  struct Case {
    DWORD major;
    BYTE condition;
    bool holds;
  };
  const DWORD m = apparent.dwMajorVersion;
  const Case cases[] = {{m, VER_EQUAL, true},          {m + 1, VER_EQUAL, false},    {m - 1, VER_EQUAL, false},
                        {m, VER_GREATER_EQUAL, true},  {m + 1, VER_GREATER_EQUAL, false},
                        {m, VER_GREATER, false},       {m - 1, VER_GREATER, true},   {m + 1, VER_LESS, true},
                        {m, VER_LESS, false},          {m - 1, VER_LESS_EQUAL, false}, {m, VER_LESS_EQUAL, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "major " << c.major << " condition " << static_cast<int>(c.condition));
    OSVERSIONINFOEXW request = apparent;
    request.dwMajorVersion = c.major;
    EXPECT_EQ(c.holds ? 0u : static_cast<DWORD>(ERROR_OLD_WIN_VERSION),
              Check(request, VER_MAJORVERSION, Conditions({{VER_MAJORVERSION, c.condition}})));
  }
}

// Major, minor and the service pack numbers compare as one version, most significant first;
// these are cases where the result shows how the conditions of the single fields combine.
struct HierarchyCase {
  const char* label;
  DWORD typeMask;
  int majorDelta, minorDelta, spMajorDelta, spMinorDelta, buildDelta;  // request = apparent + delta
  TypeCondition conditions[4];  // unused entries have type 0
  bool holds;
};

constexpr DWORD kAllFour = VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR;
constexpr DWORD kBelowMajor = VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR;

class ConformanceVersionHierarchy : public ConformanceTest, public ::testing::WithParamInterface<HierarchyCase> {};

TEST_P(ConformanceVersionHierarchy, Verify) {
  const HierarchyCase& c = GetParam();
  OSVERSIONINFOEXW request = ApparentVersion();
  request.dwMajorVersion += c.majorDelta;
  request.dwMinorVersion += c.minorDelta;
  request.wServicePackMajor = static_cast<WORD>(request.wServicePackMajor + c.spMajorDelta);
  request.wServicePackMinor = static_cast<WORD>(request.wServicePackMinor + c.spMinorDelta);
  request.dwBuildNumber += c.buildDelta;
  EXPECT_EQ(c.holds ? 0u : static_cast<DWORD>(ERROR_OLD_WIN_VERSION),
            Check(request, c.typeMask, ConditionsOf(c.conditions)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConformanceVersionHierarchy,
    ::testing::Values(
        // A field's own condition applies while the fields above it were compared with VER_EQUAL.
        HierarchyCase{"EqualMajorThenOwnLessMinor", kAllFour, 0, 1, 0, 0, 0,
                      {{VER_MAJORVERSION, VER_EQUAL}, {VER_MINORVERSION, VER_LESS}}, true},
        HierarchyCase{"AllEqualThenOwnLessSpMinor", kAllFour, 0, 0, 0, 1, 0,
                      {{VER_MAJORVERSION, VER_EQUAL},
                       {VER_MINORVERSION, VER_EQUAL},
                       {VER_SERVICEPACKMAJOR, VER_EQUAL},
                       {VER_SERVICEPACKMINOR, VER_LESS}},
                      true},
        // After any other relational condition, that one governs the fields below.
        HierarchyCase{"GreaterEqualMajorGovernsMinor", kAllFour, 0, 1, 0, 0, 0,
                      {{VER_MAJORVERSION, VER_GREATER_EQUAL}, {VER_MINORVERSION, VER_LESS}}, false},
        HierarchyCase{"GreaterEqualMajorOnEqualVersion", kAllFour, 0, 0, 0, 0, 0,
                      {{VER_MAJORVERSION, VER_GREATER_EQUAL}, {VER_MINORVERSION, VER_LESS}}, true},
        HierarchyCase{"LessEqualMajorGovernsSpMajor", kAllFour, 0, 0, 1, 0, 0,
                      {{VER_MAJORVERSION, VER_LESS_EQUAL}, {VER_SERVICEPACKMAJOR, VER_GREATER}}, true},
        HierarchyCase{"GreaterEqualMinorAfterEqualMajorGoverns", kAllFour, 0, 0, 0, 1, 0,
                      {{VER_MAJORVERSION, VER_EQUAL},
                       {VER_MINORVERSION, VER_GREATER_EQUAL},
                       {VER_SERVICEPACKMAJOR, VER_EQUAL},
                       {VER_SERVICEPACKMINOR, VER_LESS}},
                      false},
        // The first unequal field decides: 3.10 is below any 5.x and later.
        HierarchyCase{"HigherMajorDecides", kAllFour, -2, 10, 0, 0, 0,
                      {{VER_MAJORVERSION, VER_GREATER_EQUAL}, {VER_MINORVERSION, VER_GREATER_EQUAL}}, true},
        HierarchyCase{"LowerMajorDecides", kAllFour, -1, 0, 0, 0, 0,
                      {{VER_MAJORVERSION, VER_GREATER_EQUAL}, {VER_SERVICEPACKMAJOR, VER_LESS}}, true},
        // A field reached without a condition of its own or one above it fails the check.
        HierarchyCase{"MinorReachedWithoutCondition", kAllFour, 0, 0, 0, 1, 0,
                      {{VER_MAJORVERSION, VER_EQUAL}, {VER_SERVICEPACKMINOR, VER_LESS}}, false},
        HierarchyCase{"MajorWithoutCondition", kAllFour, 0, 1, 0, 0, 0, {{VER_MINORVERSION, VER_GREATER_EQUAL}},
                      false},
        HierarchyCase{"BuildWithoutCondition", VER_MAJORVERSION | VER_MINORVERSION | VER_BUILDNUMBER, -1, 0, 0, 0, 0,
                      {{VER_MAJORVERSION, VER_GREATER_EQUAL}}, false},
        HierarchyCase{"AndIsNoVersionCondition", kAllFour, 0, 1, 0, 0, 0,
                      {{VER_MAJORVERSION, VER_AND}, {VER_MINORVERSION, VER_LESS}}, false},
        // Fields outside the type mask are not looked at.
        HierarchyCase{"BuildOutsideTheMask", kBelowMajor, 0, 0, 0, 0, 1, {{VER_MINORVERSION, VER_GREATER_EQUAL}},
                      true},
        HierarchyCase{"MinorFirstInTheMask", kBelowMajor, 0, 1, 0, 0, 0, {{VER_MINORVERSION, VER_GREATER_EQUAL}},
                      false}),
    [](const ::testing::TestParamInfo<HierarchyCase>& info) { return std::string(info.param.label); });

TEST_F(ConformanceOsVersion, VerifyVersionInfoOtherFields) {
  OSVERSIONINFOEXW request = ApparentVersion();
  EXPECT_EQ(0u, Check(request, VER_PLATFORMID, Conditions({{VER_PLATFORMID, VER_EQUAL}})));
  EXPECT_EQ(0u, Check(request, VER_BUILDNUMBER, Conditions({{VER_BUILDNUMBER, VER_GREATER_EQUAL}})));
  request.dwBuildNumber += 1;
  EXPECT_EQ(static_cast<DWORD>(ERROR_OLD_WIN_VERSION),
            Check(request, VER_BUILDNUMBER, Conditions({{VER_BUILDNUMBER, VER_GREATER_EQUAL}})));
  // Asking for no suite at all always holds.
  request.wSuiteMask = 0;
  EXPECT_EQ(0u, Check(request, VER_SUITENAME, Conditions({{VER_SUITENAME, VER_AND}})));
  EXPECT_EQ(0u, Check(request, VER_SUITENAME, Conditions({{VER_SUITENAME, VER_OR}})));
  // Type bits that name no field are ignored.
  EXPECT_EQ(0u, Check(request, VER_PLATFORMID | 0x100, Conditions({{VER_PLATFORMID, VER_EQUAL}})));
}

TEST_F(ConformanceOsVersion, VerifyVersionInfoRefusesRequestsWithoutMeaning) {
  const OSVERSIONINFOEXW request = ApparentVersion();
  struct Case {
    const char* label;
    DWORD typeMask;
    ULONGLONG conditionMask;
  };
  const Case cases[] = {
      {"NoType", 0, Conditions({{VER_MAJORVERSION, VER_GREATER_EQUAL}})},
      {"NoCondition", VER_MAJORVERSION, 0},
      {"SuiteTakesOnlyAndOr", VER_SUITENAME, Conditions({{VER_SUITENAME, VER_EQUAL}})},
      {"SuiteWithoutCondition", VER_SUITENAME, Conditions({{VER_MAJORVERSION, VER_EQUAL}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_ARGUMENTS), Check(request, c.typeMask, c.conditionMask));
  }
}

// ---------------------------------------------------------------------------------------------
// GetNativeSystemInfo
// ---------------------------------------------------------------------------------------------

TEST_F(ConformanceOsVersion, GetNativeSystemInfo) {
  CanaryBuffer buffer(sizeof(SYSTEM_INFO));
  SetLastError(kUntouched);
  GetNativeSystemInfo(reinterpret_cast<LPSYSTEM_INFO>(buffer.data()));
  EXPECT_LAST_ERROR(kUntouched);
  EXPECT_TRUE(buffer.UntouchedFrom(sizeof(SYSTEM_INFO)));
  SYSTEM_INFO info;
  std::memcpy(&info, buffer.data(), sizeof(info));

  EXPECT_EQ(4096u, info.dwPageSize);
  EXPECT_EQ(65536u, info.dwAllocationGranularity);
  EXPECT_EQ(reinterpret_cast<LPVOID>(0x10000), info.lpMinimumApplicationAddress);
  EXPECT_LT(info.lpMinimumApplicationAddress, info.lpMaximumApplicationAddress);
  EXPECT_EQ(0, info.wReserved);
  ASSERT_GE(info.dwNumberOfProcessors, 1u);
  if (info.dwNumberOfProcessors < 8 * sizeof(DWORD_PTR)) {
    int bits = 0;
    for (DWORD_PTR mask = info.dwActiveProcessorMask; mask; mask >>= 1) bits += static_cast<int>(mask & 1);
    EXPECT_EQ(static_cast<int>(info.dwNumberOfProcessors), bits) << "one mask bit per processor";
  }
#ifdef _WIN32
  // This test program is 64-bit, so the machine is too.
  EXPECT_TRUE(info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
              info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64)
      << info.wProcessorArchitecture;
#else
  EXPECT_EQ(simwin::OsSettings().architecture, info.wProcessorArchitecture);
  EXPECT_EQ(reinterpret_cast<LPVOID>(0x7FFFFFFEFFFF), info.lpMaximumApplicationAddress);
#endif
}

}  // namespace
}  // namespace conformance
