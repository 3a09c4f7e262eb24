// The service control manager: opening the manager, creating services and reading their
// configuration back from the registry, opening, starting, stopping and querying them,
// deletion that waits for the last handle, access rights and bad handles.
//
// Every service a test creates has a name of its own and is a driver or a disabled service
// that is never started, so that the tests can run on a real machine; they need an
// administrator.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "tests/conformance/ConformanceSupport.h"

namespace conformance {
namespace {

constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services\\";

struct RawValue {
  LSTATUS rc = ERROR_SUCCESS;
  DWORD type = 0;
  std::vector<BYTE> data;
};

// A value of a service's key, as stored.
RawValue ReadServiceValue(const std::string& service, const char* value) {
  RawValue out;
  HKEY key = NULL;
  out.rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, (kServicesKey + service).c_str(), 0, KEY_READ, &key);
  if (out.rc != ERROR_SUCCESS) return out;
  DWORD size = 0;
  out.rc = RegQueryValueExA(key, value, NULL, &out.type, NULL, &size);
  if (out.rc == ERROR_SUCCESS) {
    out.data.resize(size);
    out.rc = RegQueryValueExA(key, value, NULL, &out.type, out.data.data(), &size);
    out.data.resize(size);
  }
  RegCloseKey(key);
  return out;
}

std::vector<BYTE> Dword(DWORD v) {
  return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 24)};
}

// Text as the A functions store it, with its NUL (or the NULs of a multi-string).
std::vector<BYTE> Text(const std::string& text) { return Bytes(text.c_str(), text.size() + 1); }

SERVICE_STATUS CanaryStatus() {
  SERVICE_STATUS status;
  std::memset(&status, kCanary, sizeof(status));
  return status;
}

bool IsCanary(const SERVICE_STATUS& status) {
  const BYTE* bytes = reinterpret_cast<const BYTE*>(&status);
  for (size_t i = 0; i < sizeof(status); ++i) {
    if (bytes[i] != kCanary) return false;
  }
  return true;
}

class ConformanceServices : public ConformanceTest {
 protected:
  void SetUp() override {
    ConformanceTest::SetUp();
    if (HasFatalFailure()) return;
    manager_ = OpenSCManagerW(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(nullptr, manager_) << "error " << GetLastError() << " (the tests need an administrator)";
  }

  void TearDown() override {
    for (const std::string& name : created_) {
      SC_HANDLE service = OpenServiceA(manager_, name.c_str(), SERVICE_STOP | DELETE);
      if (!service) continue;
      SERVICE_STATUS status;
      ControlService(service, SERVICE_CONTROL_STOP, &status);
      DeleteService(service);
      CloseServiceHandle(service);
    }
    if (manager_) CloseServiceHandle(manager_);
    ConformanceTest::TearDown();
  }

  SC_HANDLE Manager() const { return manager_; }

  // A name no other service has; the service of that name is removed after the test.
  std::string NewName(const std::string& label) {
    static int counter = 0;
    const std::string name = "SgConf" + std::to_string(GetCurrentProcessId()) + "x" + std::to_string(++counter) + label;
    created_.push_back(name);
    return name;
  }

  // A path in the test's folder, where no file is.
  std::string MissingImage() const { return PathOf("sgconf-missing.sys"); }

  SC_HANDLE CreateDriver(const std::string& name, DWORD start = SERVICE_DEMAND_START, DWORD access = SERVICE_ALL_ACCESS,
                         const char* path = nullptr, const char* group = NULL, const char* dependencies = NULL) {
    const std::string image = path ? path : MissingImage();
    return CreateServiceA(manager_, name.c_str(), NULL, access, SERVICE_KERNEL_DRIVER, start, SERVICE_ERROR_NORMAL,
                          image.c_str(), group, NULL, dependencies, NULL, NULL);
  }

  bool ServiceOpens(const std::string& name) {
    SC_HANDLE service = OpenServiceA(manager_, name.c_str(), SERVICE_QUERY_STATUS);
    if (service) CloseServiceHandle(service);
    return service != NULL;
  }

  // Whether the service is gone. The SCM may finish a deletion a moment after the last handle
  // closes; simwin does it at once.
  bool ServiceGone(const std::string& name) {
    for (int attempt = 0;; ++attempt) {
      SetLastError(kUntouched);
      SC_HANDLE service = OpenServiceA(manager_, name.c_str(), SERVICE_QUERY_STATUS);
      if (!service) return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
      CloseServiceHandle(service);
#ifdef _WIN32
      if (attempt < 40) {
        Sleep(50);
        continue;
      }
#endif
      return false;
    }
  }

 private:
  SC_HANDLE manager_ = NULL;
  std::vector<std::string> created_;
};

#define EXPECT_FAILS_WITH(call, code) \
  do {                                \
    SetLastError(kUntouched);         \
    EXPECT_FALSE(call);               \
    EXPECT_LAST_ERROR(code);          \
  } while (0)

TEST_F(ConformanceServices, ManagerOpensOnTheActiveDatabaseOnly) {
  SetLastError(kUntouched);
  SC_HANDLE manager = OpenSCManagerW(NULL, SG_WIDE("ServicesActive"), SC_MANAGER_CONNECT);
  ASSERT_NE(nullptr, manager);
  EXPECT_TRUE(CloseServiceHandle(manager));

  SetLastError(kUntouched);
  EXPECT_EQ(nullptr, OpenSCManagerW(NULL, SG_WIDE("SgConfNoSuchDatabase"), SC_MANAGER_CONNECT));
  EXPECT_LAST_ERROR(ERROR_INVALID_NAME);
  SetLastError(kUntouched);
  EXPECT_EQ(nullptr, OpenSCManagerW(NULL, SG_WIDE("ServicesFailed"), SC_MANAGER_CONNECT));
  EXPECT_LAST_ERROR(ERROR_DATABASE_DOES_NOT_EXIST);
}

TEST_F(ConformanceServices, CreatedDriverIsStoppedWithItsConfigurationInTheRegistry) {
  const std::string name = NewName("Cfg");
  const std::string group = "SgConfGroup";
  SetLastError(kUntouched);
  SC_HANDLE service = CreateDriver(name, SERVICE_DEMAND_START, SERVICE_ALL_ACCESS, nullptr, group.c_str());
  ASSERT_NE(nullptr, service) << GetLastError();

  SERVICE_STATUS status = CanaryStatus();
  ASSERT_TRUE(QueryServiceStatus(service, &status));
  EXPECT_EQ(static_cast<DWORD>(SERVICE_KERNEL_DRIVER), status.dwServiceType);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), status.dwCurrentState);
  EXPECT_EQ(0u, status.dwControlsAccepted);
  EXPECT_EQ(0u, status.dwServiceSpecificExitCode);
  EXPECT_EQ(0u, status.dwCheckPoint);
  EXPECT_EQ(0u, status.dwWaitHint);

  struct Expected {
    const char* value;
    DWORD type;
    std::vector<BYTE> data;
  };
  const Expected expected[] = {
      {"Type", REG_DWORD, Dword(SERVICE_KERNEL_DRIVER)},
      {"Start", REG_DWORD, Dword(SERVICE_DEMAND_START)},
      {"ErrorControl", REG_DWORD, Dword(SERVICE_ERROR_NORMAL)},
      {"Group", REG_SZ, Text(group)},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.value);
    const RawValue v = ReadServiceValue(name, e.value);
    ASSERT_EQ(ERROR_SUCCESS, v.rc);
    EXPECT_EQ(e.type, v.type);
    EXPECT_EQ(e.data, v.data);
  }
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, ReadServiceValue(name, "DependOnService").rc) << "no dependencies given";
  EXPECT_TRUE(CloseServiceHandle(service));
}

TEST_F(ConformanceServices, DependenciesAreKeptAsAMultiString) {
  WINE_DIFFERS("it stores the first dependency and garbage after it");
  const std::string name = NewName("Deps");
  static const char kDependencies[] = "SgConfDepA\0SgConfDepB\0";  // and the final NUL
  SC_HANDLE service = CreateDriver(name, SERVICE_DEMAND_START, SERVICE_ALL_ACCESS, nullptr, NULL, kDependencies);
  ASSERT_NE(nullptr, service) << GetLastError();
  const RawValue v = ReadServiceValue(name, "DependOnService");
  ASSERT_EQ(ERROR_SUCCESS, v.rc);
  EXPECT_EQ(static_cast<DWORD>(REG_MULTI_SZ), v.type);
  EXPECT_EQ(Bytes(kDependencies, sizeof(kDependencies)), v.data);
  CloseServiceHandle(service);
}

TEST_F(ConformanceServices, ImagePathIsAnExpandableString) {
  WINE_DIFFERS("it stores ImagePath as REG_SZ");
  const std::string name = NewName("Expand");
  SC_HANDLE service = CreateDriver(name);
  ASSERT_NE(nullptr, service);
  EXPECT_EQ(static_cast<DWORD>(REG_EXPAND_SZ), ReadServiceValue(name, "ImagePath").type);
  CloseServiceHandle(service);
}

TEST_F(ConformanceServices, NeverStartedServiceSaysSo) {
  SC_HANDLE service = CreateDriver(NewName("Never"));
  ASSERT_NE(nullptr, service);
  SERVICE_STATUS status = CanaryStatus();
  ASSERT_TRUE(QueryServiceStatus(service, &status));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_NEVER_STARTED), status.dwWin32ExitCode);
  CloseServiceHandle(service);
}

struct ImagePathCase {
  const char* label;
  DWORD type;
  const char* given;
  const char* stored;
  const char* wineDiffers;
};

class ConformanceServiceImagePath : public ConformanceServices, public ::testing::WithParamInterface<ImagePathCase> {};

// A driver's image path is kept in the form the kernel loads it from.
TEST_P(ConformanceServiceImagePath, IsStoredAsTheLoaderReadsIt) {
  const ImagePathCase& c = GetParam();
  if (c.wineDiffers) WINE_DIFFERS(c.wineDiffers);
  const std::string name = NewName(c.label);
  const DWORD start = c.type == SERVICE_WIN32_OWN_PROCESS ? SERVICE_DISABLED : SERVICE_DEMAND_START;
  SC_HANDLE service = CreateServiceA(Manager(), name.c_str(), NULL, SERVICE_QUERY_STATUS, c.type, start,
                                     SERVICE_ERROR_IGNORE, c.given, NULL, NULL, NULL, NULL, NULL);
  ASSERT_NE(nullptr, service) << GetLastError();
  const RawValue v = ReadServiceValue(name, "ImagePath");
  ASSERT_EQ(ERROR_SUCCESS, v.rc);
  EXPECT_EQ(Text(c.stored), v.data);
  CloseServiceHandle(service);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ConformanceServiceImagePath,
    ::testing::Values(
        ImagePathCase{"DosPath", SERVICE_KERNEL_DRIVER, "C:\\SgConf\\drv.sys", "\\??\\C:\\SgConf\\drv.sys",
                      "it keeps the DOS path"},
        ImagePathCase{"SystemRootVariable", SERVICE_FILE_SYSTEM_DRIVER, "%SystemRoot%\\System32\\drivers\\sgconf.sys",
                      "\\SystemRoot\\System32\\drivers\\sgconf.sys", "it keeps %SystemRoot%"},
        ImagePathCase{"NtPath", SERVICE_KERNEL_DRIVER, "\\??\\C:\\SgConf\\drv.sys", "\\??\\C:\\SgConf\\drv.sys",
                      nullptr},
        ImagePathCase{"ServiceCommandLine", SERVICE_WIN32_OWN_PROCESS, "C:\\SgConf\\svc.exe -k x",
                      "C:\\SgConf\\svc.exe -k x", nullptr}),
    [](const ::testing::TestParamInfo<ImagePathCase>& info) { return std::string(info.param.label); });

TEST_F(ConformanceServices, CreatingAnExistingNameFails) {
  const std::string name = NewName("Twice");
  SC_HANDLE first = CreateDriver(name);
  ASSERT_NE(nullptr, first);
  for (const std::string& again : {name, std::string("sgconf") + name.substr(6)}) {
    SCOPED_TRACE(again);
    SetLastError(kUntouched);
    SC_HANDLE second = CreateDriver(again);
    EXPECT_EQ(nullptr, second);
    EXPECT_LAST_ERROR(ERROR_SERVICE_EXISTS);
    if (second) CloseServiceHandle(second);
  }
  CloseServiceHandle(first);
}

enum class NameKind { kUnique, kNull, kEmpty, kBackslash, kSlash };

struct CreateErrorCase {
  const char* label;
  NameKind name;
  const char* path;  // nullptr: NULL
  DWORD type;
  DWORD start;
  DWORD errorControl;
  DWORD error;
  const char* wineDiffers;
};

class ConformanceServiceCreateErrors : public ConformanceServices,
                                       public ::testing::WithParamInterface<CreateErrorCase> {};

TEST_P(ConformanceServiceCreateErrors, AreReportedAndCreateNothing) {
  const CreateErrorCase& c = GetParam();
  if (c.wineDiffers) WINE_DIFFERS(c.wineDiffers);
  std::string name;
  switch (c.name) {
    case NameKind::kUnique: name = NewName(c.label); break;
    case NameKind::kNull:
    case NameKind::kEmpty: break;
    case NameKind::kBackslash: name = NewName(c.label) + "\\x"; break;
    case NameKind::kSlash: name = NewName(c.label) + "/x"; break;
  }
  SetLastError(kUntouched);
  SC_HANDLE service = CreateServiceA(Manager(), c.name == NameKind::kNull ? NULL : name.c_str(), NULL, SERVICE_ALL_ACCESS,
                                     c.type, c.start, c.errorControl, c.path, NULL, NULL, NULL, NULL, NULL);
  EXPECT_EQ(nullptr, service);
  EXPECT_LAST_ERROR(c.error);
  if (service) CloseServiceHandle(service);
  if (c.name == NameKind::kUnique) {
    EXPECT_TRUE(ServiceGone(name));
  }
}

constexpr const char* kSomeImage = "C:\\SgConf\\drv.sys";

INSTANTIATE_TEST_SUITE_P(
    Parameters, ConformanceServiceCreateErrors,
    ::testing::Values(
        CreateErrorCase{"NullName", NameKind::kNull, kSomeImage, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                        SERVICE_ERROR_NORMAL, ERROR_INVALID_ADDRESS, nullptr},
        CreateErrorCase{"NullPath", NameKind::kUnique, nullptr, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                        SERVICE_ERROR_NORMAL, ERROR_INVALID_ADDRESS, nullptr},
        CreateErrorCase{"EmptyName", NameKind::kEmpty, kSomeImage, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                        SERVICE_ERROR_NORMAL, ERROR_INVALID_NAME, nullptr},
        CreateErrorCase{"Backslash", NameKind::kBackslash, kSomeImage, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                        SERVICE_ERROR_NORMAL, ERROR_INVALID_NAME, nullptr},
        CreateErrorCase{"Slash", NameKind::kSlash, kSomeImage, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                        SERVICE_ERROR_NORMAL, ERROR_INVALID_NAME, nullptr},
        CreateErrorCase{"EmptyPath", NameKind::kUnique, "", SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                        SERVICE_ERROR_NORMAL, ERROR_INVALID_PARAMETER, nullptr},
        CreateErrorCase{"TwoDriverTypes", NameKind::kUnique, kSomeImage, SERVICE_KERNEL_DRIVER | SERVICE_FILE_SYSTEM_DRIVER,
                        SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, ERROR_INVALID_PARAMETER, nullptr},
        CreateErrorCase{"TwoProcessTypes", NameKind::kUnique, kSomeImage,
                        SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS, SERVICE_DISABLED, SERVICE_ERROR_NORMAL,
                        ERROR_INVALID_PARAMETER, nullptr},
        CreateErrorCase{"InteractiveDriver", NameKind::kUnique, kSomeImage,
                        SERVICE_FILE_SYSTEM_DRIVER | SERVICE_INTERACTIVE_PROCESS, SERVICE_DEMAND_START,
                        SERVICE_ERROR_NORMAL, ERROR_INVALID_PARAMETER, nullptr},
        CreateErrorCase{"BootStartProcess", NameKind::kUnique, kSomeImage, SERVICE_WIN32_OWN_PROCESS, SERVICE_BOOT_START,
                        SERVICE_ERROR_NORMAL, ERROR_INVALID_PARAMETER, nullptr},
        CreateErrorCase{"StartTypeFive", NameKind::kUnique, kSomeImage, SERVICE_KERNEL_DRIVER, 5, SERVICE_ERROR_NORMAL,
                        ERROR_INVALID_PARAMETER, nullptr},
        CreateErrorCase{"ErrorControlFour", NameKind::kUnique, kSomeImage, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                        4, ERROR_INVALID_PARAMETER, "it takes any error control"}),
    [](const ::testing::TestParamInfo<CreateErrorCase>& info) { return std::string(info.param.label); });

TEST_F(ConformanceServices, CreatingNeedsTheRightToCreate) {
  SC_HANDLE connectOnly = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
  ASSERT_NE(nullptr, connectOnly);
  const std::string name = NewName("NoRight");
  SetLastError(kUntouched);
  SC_HANDLE service = CreateServiceA(connectOnly, name.c_str(), NULL, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, kSomeImage, NULL, NULL, NULL, NULL, NULL);
  EXPECT_EQ(nullptr, service);
  EXPECT_LAST_ERROR(ERROR_ACCESS_DENIED);
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(connectOnly);
  EXPECT_TRUE(ServiceGone(name));
}

TEST_F(ConformanceServices, OpenFindsNamesWithoutRegardToCase) {
  const std::string name = NewName("Case");
  SC_HANDLE created = CreateDriver(name);
  ASSERT_NE(nullptr, created);
  std::string upper = name;
  for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  SetLastError(kUntouched);
  SC_HANDLE opened = OpenServiceA(Manager(), upper.c_str(), SERVICE_QUERY_STATUS);
  ASSERT_NE(nullptr, opened);
  EXPECT_TRUE(CloseServiceHandle(opened));
  EXPECT_TRUE(CloseServiceHandle(created));

  SetLastError(kUntouched);
  EXPECT_EQ(nullptr, OpenServiceA(Manager(), (name + "Missing").c_str(), SERVICE_QUERY_STATUS));
  EXPECT_LAST_ERROR(ERROR_SERVICE_DOES_NOT_EXIST);
  SetLastError(kUntouched);
  EXPECT_EQ(nullptr, OpenServiceA(Manager(), NULL, SERVICE_QUERY_STATUS));
  EXPECT_LAST_ERROR(ERROR_INVALID_ADDRESS);
}

TEST_F(ConformanceServices, DriverWithoutItsImageDoesNotStart) {
  WINE_DIFFERS("its driver host reports ERROR_DLL_INIT_FAILED");
  SC_HANDLE service = CreateDriver(NewName("NoImage"));
  ASSERT_NE(nullptr, service);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_FAILS_WITH(StartServiceW(service, 0, NULL), ERROR_FILE_NOT_FOUND);
    SERVICE_STATUS status = CanaryStatus();
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), status.dwCurrentState);
  }
  CloseServiceHandle(service);
}

TEST_F(ConformanceServices, DisabledServiceDoesNotStart) {
  SC_HANDLE service = CreateDriver(NewName("Disabled"), SERVICE_DISABLED);
  ASSERT_NE(nullptr, service);
  EXPECT_FAILS_WITH(StartServiceW(service, 0, NULL), ERROR_SERVICE_DISABLED);
  CloseServiceHandle(service);
}

TEST_F(ConformanceServices, StoppingAStoppedServiceReportsItsStatus) {
  SC_HANDLE service = CreateDriver(NewName("Stopped"));
  ASSERT_NE(nullptr, service);
  SERVICE_STATUS status = CanaryStatus();
  EXPECT_FAILS_WITH(ControlService(service, SERVICE_CONTROL_STOP, &status), ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), status.dwCurrentState);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_KERNEL_DRIVER), status.dwServiceType);
  CloseServiceHandle(service);
}

TEST_F(ConformanceServices, QueryNeedsAStatusToFill) {
  SC_HANDLE service = CreateDriver(NewName("NullStatus"));
  ASSERT_NE(nullptr, service);
  EXPECT_FAILS_WITH(QueryServiceStatus(service, NULL), ERROR_INVALID_ADDRESS);
  CloseServiceHandle(service);
}

struct AccessCase {
  const char* label;
  DWORD granted;  // what the handle is opened with: everything but the right the call needs
  std::function<BOOL(SC_HANDLE, SERVICE_STATUS*)> call;
  const char* wineDiffers = nullptr;
};

class ConformanceServiceAccess : public ConformanceServices, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(ConformanceServiceAccess, CallWithoutItsRightIsDenied) {
  const AccessCase& c = GetParam();
  if (c.wineDiffers) WINE_DIFFERS(c.wineDiffers);
  const std::string name = NewName(c.label);
  SC_HANDLE created = CreateDriver(name);
  ASSERT_NE(nullptr, created);
  SC_HANDLE limited = OpenServiceA(Manager(), name.c_str(), c.granted);
  ASSERT_NE(nullptr, limited);
  SERVICE_STATUS status = CanaryStatus();
  EXPECT_FAILS_WITH(c.call(limited, &status), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(IsCanary(status)) << "a denied call fills in nothing";
  CloseServiceHandle(limited);
  CloseServiceHandle(created);
  EXPECT_TRUE(ServiceOpens(name)) << "nothing was deleted";
}

constexpr DWORD kAllRights = SERVICE_ALL_ACCESS;

INSTANTIATE_TEST_SUITE_P(
    Rights, ConformanceServiceAccess,
    ::testing::Values(
        AccessCase{"Query", STANDARD_RIGHTS_READ,
                   [](SC_HANDLE h, SERVICE_STATUS* s) { return QueryServiceStatus(h, s); }},
        AccessCase{"Start", kAllRights & ~SERVICE_START,
                   [](SC_HANDLE h, SERVICE_STATUS*) { return StartServiceW(h, 0, NULL); }},
        AccessCase{"Stop", kAllRights & ~SERVICE_STOP,
                   [](SC_HANDLE h, SERVICE_STATUS* s) { return ControlService(h, SERVICE_CONTROL_STOP, s); },
                   "it fills the status in on ERROR_ACCESS_DENIED too"},
        AccessCase{"Delete", kAllRights & ~DELETE, [](SC_HANDLE h, SERVICE_STATUS*) { return DeleteService(h); }}),
    [](const ::testing::TestParamInfo<AccessCase>& info) { return std::string(info.param.label); });

// Deletion only marks the service while handles are open: it can still be opened, but not
// deleted, started or created again; the last close takes it away with its key.
TEST_F(ConformanceServices, DeletedServiceLastsUntilItsLastHandleCloses) {
  const std::string name = NewName("Marked");
  SC_HANDLE first = CreateDriver(name);
  ASSERT_NE(nullptr, first);
  SC_HANDLE second = OpenServiceA(Manager(), name.c_str(), SERVICE_ALL_ACCESS);
  ASSERT_NE(nullptr, second);

  SetLastError(kUntouched);
  ASSERT_TRUE(DeleteService(first));
  EXPECT_FAILS_WITH(DeleteService(second), ERROR_SERVICE_MARKED_FOR_DELETE);
  SetLastError(kUntouched);
  SC_HANDLE again = CreateDriver(name);
  EXPECT_EQ(nullptr, again);
  EXPECT_LAST_ERROR(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (again) CloseServiceHandle(again);
  SC_HANDLE third = OpenServiceA(Manager(), name.c_str(), SERVICE_QUERY_STATUS);
  EXPECT_NE(nullptr, third) << "a marked service can still be opened";
  if (third) CloseServiceHandle(third);

  EXPECT_TRUE(CloseServiceHandle(first));
  EXPECT_TRUE(ServiceOpens(name)) << "a handle is still open";
  EXPECT_TRUE(CloseServiceHandle(second));
  EXPECT_TRUE(ServiceGone(name));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, ReadServiceValue(name, "Type").rc) << "the key went with it";

  SC_HANDLE recreated = CreateDriver(name);
  EXPECT_NE(nullptr, recreated) << GetLastError();
  if (recreated) CloseServiceHandle(recreated);
}

TEST_F(ConformanceServices, MarkedServiceDoesNotStart) {
  WINE_DIFFERS(
      "Windows refuses to start a service marked for deletion with ERROR_SERVICE_MARKED_FOR_DELETE, while Wine "
      "tries the start all the same and fails as loading its driver fails (here ERROR_DLL_INIT_FAILED, the image "
      "being absent)");
  SC_HANDLE service = CreateDriver(NewName("MarkedStart"));
  ASSERT_NE(nullptr, service);
  ASSERT_TRUE(DeleteService(service));
  EXPECT_FAILS_WITH(StartServiceW(service, 0, NULL), ERROR_SERVICE_MARKED_FOR_DELETE);
  CloseServiceHandle(service);
}

struct BadHandleCase {
  const char* label;
  std::function<BOOL(SC_HANDLE manager)> call;  // false when it failed
};

class ConformanceServiceBadHandles : public ConformanceServices, public ::testing::WithParamInterface<BadHandleCase> {};

TEST_P(ConformanceServiceBadHandles, FailWithInvalidHandle) {
  EXPECT_FAILS_WITH(GetParam().call(Manager()), ERROR_INVALID_HANDLE);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ConformanceServiceBadHandles,
    ::testing::Values(
        BadHandleCase{"Close", [](SC_HANDLE) { return CloseServiceHandle(NULL); }},
        BadHandleCase{"OpenService",
                      [](SC_HANDLE) { return OpenServiceA(NULL, "SgConfAny", SERVICE_QUERY_STATUS) != NULL; }},
        BadHandleCase{"CreateService",
                      [](SC_HANDLE) {
                        return CreateServiceA(NULL, "SgConfAny", NULL, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                              SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, kSomeImage, NULL, NULL, NULL,
                                              NULL, NULL) != NULL;
                      }},
        BadHandleCase{"Start", [](SC_HANDLE) { return StartServiceW(NULL, 0, NULL); }},
        BadHandleCase{"Control",
                      [](SC_HANDLE) {
                        SERVICE_STATUS status;
                        return ControlService(NULL, SERVICE_CONTROL_STOP, &status);
                      }},
        BadHandleCase{"Query",
                      [](SC_HANDLE) {
                        SERVICE_STATUS status;
                        return QueryServiceStatus(NULL, &status);
                      }},
        BadHandleCase{"Delete", [](SC_HANDLE) { return DeleteService(NULL); }},
        BadHandleCase{"QueryTheManager",
                      [](SC_HANDLE manager) {
                        SERVICE_STATUS status;
                        return QueryServiceStatus(manager, &status);
                      }}),
    [](const ::testing::TestParamInfo<BadHandleCase>& info) { return std::string(info.param.label); });

// A driver without an unload routine cannot stop: the filter manager is one. A stop is refused
// with ERROR_INVALID_SERVICE_CONTROL, the status handed back says it runs and accepts no stop,
// and it goes on running.
TEST_F(ConformanceServices, DriverThatCannotUnloadRefusesTheStop) {
  WINE_DIFFERS(
      "Windows runs the filter manager (FltMgr), a driver without an unload routine, and refuses to stop it "
      "with ERROR_INVALID_SERVICE_CONTROL, while Wine has no FltMgr service, and takes a stop request for a "
      "driver of its own that has no unload routine, leaving the driver running");
  SetLastError(kUntouched);
  SC_HANDLE service = OpenServiceA(Manager(), "FltMgr", SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (!service && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) GTEST_SKIP() << "no filter manager service";
  ASSERT_NE(nullptr, service) << GetLastError();
  SERVICE_STATUS status = CanaryStatus();
  ASSERT_TRUE(QueryServiceStatus(service, &status));
  if (status.dwCurrentState != SERVICE_RUNNING) {
    CloseServiceHandle(service);
    GTEST_SKIP() << "the filter manager does not run here";
  }
  EXPECT_EQ(0u, status.dwControlsAccepted & SERVICE_ACCEPT_STOP);
  status = CanaryStatus();
  EXPECT_FAILS_WITH(ControlService(service, SERVICE_CONTROL_STOP, &status), ERROR_INVALID_SERVICE_CONTROL);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), status.dwCurrentState) << "the status is filled in";
  EXPECT_EQ(0u, status.dwControlsAccepted & SERVICE_ACCEPT_STOP);
  status = CanaryStatus();
  ASSERT_TRUE(QueryServiceStatus(service, &status));
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), status.dwCurrentState);
  CloseServiceHandle(service);
}

// A minifilter's DriverEntry registers it with the filter manager, which refuses a filter whose
// instance is not registered (STATUS_OBJECT_NAME_NOT_FOUND): the service key needs Instances,
// its DefaultInstance naming a subkey with an Altitude. The start then fails with
// ERROR_FILE_NOT_FOUND and the service stays stopped. On Windows this needs the test-double
// minifilter, named by SG_TEST_MINIFILTER (its image path); on simwin the driver model stands in.
TEST_F(ConformanceServices, MinifilterWithoutItsInstanceDoesNotLoad) {
  WINE_DIFFERS(
      "Windows' filter manager refuses a minifilter whose service key registers no instance with an altitude, "
      "so its start fails with ERROR_FILE_NOT_FOUND, while Wine runs no filter manager, so nothing there checks "
      "the Instances key");
  const std::string name = "KyrSecGuard";
#ifdef _WIN32
  const char* given = getenv("SG_TEST_MINIFILTER");
  if (!given || !*given) GTEST_SKIP() << "SG_TEST_MINIFILTER names no test-double minifilter";
  if (ServiceOpens(name)) GTEST_SKIP() << "a KyrSecGuard service is installed already";
  const std::string image = given;
#else
  const std::string image = PathOf("KyrSecGuard64_10.sys");
  FILE* f = fopen(simwin::HostPath(image).c_str(), "wb");
  ASSERT_NE(nullptr, f);
  fputs("MZ", f);
  fclose(f);
#endif
  SC_HANDLE service = CreateServiceA(Manager(), name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_FILE_SYSTEM_DRIVER,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(),
                                     "FSFilter Activity Monitor", NULL, "FltMgr\0", NULL, NULL);
  ASSERT_NE(nullptr, service) << GetLastError();
  const std::string instances = std::string(kServicesKey) + name + "\\Instances";
  const std::string instance = name + " Instance";
  auto setText = [](HKEY key, const char* value, const std::string& text) {
    return RegSetValueExA(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1));
  };
  struct Step {
    const char* label;
    std::function<void()> registerMore;
    DWORD error;
  } steps[] = {
      {"NoInstances", [] {}, ERROR_FILE_NOT_FOUND},
      {"DefaultInstanceWithoutItsKey",
       [&] {
         HKEY key = NULL;
         ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, instances.c_str(), 0, NULL, REG_OPTION_VOLATILE,
                                                  KEY_ALL_ACCESS, NULL, &key, NULL));
         EXPECT_EQ(ERROR_SUCCESS, setText(key, "DefaultInstance", instance));
         RegCloseKey(key);
       },
       ERROR_FILE_NOT_FOUND},
      {"InstanceWithoutAltitude",
       [&] {
         HKEY key = NULL;
         ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, (instances + "\\" + instance).c_str(), 0, NULL,
                                                  REG_OPTION_VOLATILE, KEY_ALL_ACCESS, NULL, &key, NULL));
         const BYTE zero[4] = {0, 0, 0, 0};
         EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "Flags", 0, REG_DWORD, zero, 4));
         RegCloseKey(key);
       },
       ERROR_FILE_NOT_FOUND},
      {"Registered",
       [&] {
         HKEY key = NULL;
         ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, (instances + "\\" + instance).c_str(), 0,
                                                KEY_ALL_ACCESS, &key));
         EXPECT_EQ(ERROR_SUCCESS, setText(key, "Altitude", "341226"));
         RegCloseKey(key);
       },
       0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    step.registerMore();
    if (HasFatalFailure()) break;
    SetLastError(kUntouched);
    const BOOL started = StartServiceW(service, 0, NULL);
    SERVICE_STATUS status = CanaryStatus();
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    if (step.error) {
      EXPECT_FALSE(started);
      EXPECT_LAST_ERROR(step.error);
      EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), status.dwCurrentState);
    } else {
      EXPECT_TRUE(started) << GetLastError();
      EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), status.dwCurrentState);
    }
  }
  // Removed as far as it lets itself be: a loaded driver that refuses the stop stays until a
  // reboot.
  SERVICE_STATUS status;
  ControlService(service, SERVICE_CONTROL_STOP, &status);
  DeleteService(service);
  CloseServiceHandle(service);
}

}  // namespace
}  // namespace conformance
