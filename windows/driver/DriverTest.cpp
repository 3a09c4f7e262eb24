// The test-double KyrSecGuard driver under Wine, through the same Win32 calls the module makes:
// the service control manager loads it, CreateFileA("\\.\KyrSecGuard") and DeviceIoControl
// reach it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "windows/driver/TestDriverControl.h"

namespace {

using namespace secguard;
using secguard_test::DriverConfig;

constexpr DWORD kUntouched = 0xdeadbeef;

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != NULL;
}

std::string DriverImage() {
  char exe[MAX_PATH];
  DWORD n = GetModuleFileNameA(NULL, exe, MAX_PATH);
  std::string path(exe, n);
  return path.substr(0, path.find_last_of('\\') + 1) + "KyrSecGuard.sys";
}

bool WaitForState(SC_HANDLE service, DWORD state) {
  for (int i = 0; i < 200; ++i) {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status)) return false;
    if (status.dwCurrentState == state) return true;
    Sleep(50);
  }
  return false;
}

// Stops (when it lets itself be stopped) and deletes a service left by an earlier run.
void RemoveService(SC_HANDLE scm) {
  SC_HANDLE old = OpenServiceA(scm, kServiceName, SERVICE_ALL_ACCESS);
  if (old == NULL) return;
  SERVICE_STATUS status{};
  if (ControlService(old, SERVICE_CONTROL_STOP, &status)) WaitForState(old, SERVICE_STOPPED);
  DeleteService(old);
  CloseServiceHandle(old);
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scm_ = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(nullptr, scm_) << GetLastError();
    RemoveService(scm_);
    const std::string image = "\\??\\" + DriverImage();
    service_ = CreateServiceA(scm_, kServiceName, kServiceName, SERVICE_ALL_ACCESS,
                              SERVICE_FILE_SYSTEM_DRIVER, SERVICE_DEMAND_START,
                              SERVICE_ERROR_NORMAL, image.c_str(), NULL, NULL, NULL, NULL, NULL);
    ASSERT_NE(nullptr, service_) << GetLastError();
    ASSERT_TRUE(StartServiceA(service_, 0, NULL)) << GetLastError();
    ASSERT_TRUE(WaitForState(service_, SERVICE_RUNNING));
    device_ = Open();
    ASSERT_NE(INVALID_HANDLE_VALUE, device_) << GetLastError();
  }

  void TearDown() override {
    if (device_ != INVALID_HANDLE_VALUE) {
      Control(IOCTL_SET_UNLOAD_ROUTINE, NULL, 0, NULL, 0);
      CloseHandle(device_);
    }
    if (service_ != NULL) {
      SERVICE_STATUS status{};
      if (ControlService(service_, SERVICE_CONTROL_STOP, &status)) WaitForState(service_, SERVICE_STOPPED);
      DeleteService(service_);
      CloseServiceHandle(service_);
    }
    if (scm_ != NULL) CloseServiceHandle(scm_);
  }

  static HANDLE Open() {
    return CreateFileA(kDevicePath, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, NULL);
  }

  // The control's result; *returned (when given) the bytes it wrote.
  bool Control(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
               DWORD* returned = nullptr) {
    DWORD bytes = kUntouched;
    BOOL ok = DeviceIoControl(device_, code, const_cast<void*>(in), inSize, out, outSize, &bytes, NULL);
    if (returned) *returned = bytes;
    return ok != FALSE;
  }

  DriverConfig Config() {
    DriverConfig config;
    std::memset(&config, 0xCC, sizeof(config));
    DWORD returned = 0;
    EXPECT_TRUE(Control(secguard_test::IOCTL_TEST_GET_CONFIG, NULL, 0, &config, sizeof(config), &returned));
    EXPECT_EQ(sizeof(config), returned);
    return config;
  }

  SC_HANDLE scm_ = NULL;
  SC_HANDLE service_ = NULL;
  HANDLE device_ = INVALID_HANDLE_VALUE;
};

std::vector<BYTE> WidePath(const char16_t* text) {
  std::vector<BYTE> bytes;
  for (const char16_t* p = text;; ++p) {
    bytes.push_back(static_cast<BYTE>(*p & 0xff));
    bytes.push_back(static_cast<BYTE>(*p >> 8));
    if (*p == 0) break;
  }
  return bytes;
}

TEST_F(DriverTest, AnswersEachControlCodeAtTheSizesTheModuleUses) {
  struct Case {
    const char* name;
    DWORD code;
    DWORD inSize;
    DWORD outSize;
    DWORD error;     // 0: succeeds
    DWORD returned;  // bytes written on success
  };
  const Case cases[] = {
      {"set protect", IOCTL_SET_PROTECT, 4, 0, 0, 0},
      {"set protect, 8 bytes", IOCTL_SET_PROTECT, 8, 0, ERROR_INVALID_PARAMETER, 0},
      {"set service protect", IOCTL_SET_SERVICE_PROTECT, 4, 0, 0, 0},
      {"set work mode", IOCTL_SET_WORK_MODE, 4, 0, 0, 0},
      {"set work mode, 2 bytes", IOCTL_SET_WORK_MODE, 2, 0, ERROR_INVALID_PARAMETER, 0},
      {"service pid", IOCTL_ADD_SERVICE_PID, 8, 0, 0, 0},
      {"service pid, 4 bytes", IOCTL_ADD_SERVICE_PID, 4, 0, ERROR_INVALID_PARAMETER, 0},
      {"query flag A", IOCTL_QUERY_FLAG_A, 0, 4, 0, 4},
      {"query flag B", IOCTL_QUERY_FLAG_B, 0, 4, 0, 4},
      {"query value", IOCTL_QUERY_VALUE, 0, 4, 0, 4},
      {"query value, 2 bytes", IOCTL_QUERY_VALUE, 0, 2, ERROR_INVALID_PARAMETER, 0},
      {"event, empty queue", IOCTL_GET_EVENT, 0, kEventRecordSize, 0, 0},
      {"event, short buffer", IOCTL_GET_EVENT, 0, kEventRecordSize - 1, ERROR_INVALID_PARAMETER, 0},
      {"notify", IOCTL_NOTIFY, 0, 0, 0, 0},
      {"notify with input", IOCTL_NOTIFY, 4, 0, ERROR_INVALID_PARAMETER, 0},
      {"unknown code", ControlCode(0x7ff), 0, 0, ERROR_INVALID_FUNCTION, 0},
  };
  std::vector<BYTE> in(64, 0);
  std::vector<BYTE> out(kEventRecordSize + 16, 0xCC);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DWORD returned = 0;
    SetLastError(kUntouched);
    bool ok = Control(c.code, c.inSize ? in.data() : NULL, c.inSize, c.outSize ? out.data() : NULL,
                      c.outSize, &returned);
    if (c.error == 0) {
      EXPECT_TRUE(ok) << GetLastError();
      EXPECT_EQ(c.returned, returned);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(c.error, GetLastError());
    }
  }

  // Paths: UTF-16 with their NUL, at most 260 units.
  const std::vector<BYTE> path = WidePath(u"C:\\Program Files\\Orvel");
  for (DWORD code : {IOCTL_ADD_SAFE_PATH, IOCTL_ADD_OTHER_PATH, IOCTL_ADD_REGISTRY_PATH}) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(Control(code, path.data(), static_cast<DWORD>(path.size()), NULL, 0));
    SetLastError(kUntouched);
    EXPECT_FALSE(Control(code, path.data(), static_cast<DWORD>(path.size() - 2), NULL, 0)) << "no NUL";
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    std::vector<BYTE> tooLong(kPathBytes + 2, 'a');
    tooLong[tooLong.size() - 1] = tooLong[tooLong.size() - 2] = 0;
    SetLastError(kUntouched);
    EXPECT_FALSE(Control(code, tooLong.data(), static_cast<DWORD>(tooLong.size()), NULL, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  }
}

// The module sends each code with one layout: the set codes an input and no output, the queries
// and the event an output and no input. Any other layout is refused, as the sizes above are, so
// that a change of the module's buffers shows here and not only on a real driver.
TEST_F(DriverTest, RefusesBufferLayoutsTheModuleNeverSends) {
  struct Case {
    const char* name;
    DWORD code;
    DWORD inSize;
    DWORD outSize;
  };
  const Case cases[] = {
      {"set protect with an output buffer", IOCTL_SET_PROTECT, 4, 4},
      {"set work mode with an output buffer", IOCTL_SET_WORK_MODE, 4, 4},
      {"service pid with an output buffer", IOCTL_ADD_SERVICE_PID, 8, 8},
      {"safe path with an output buffer", IOCTL_ADD_SAFE_PATH, 4, 4},
      {"query flag A with an input", IOCTL_QUERY_FLAG_A, 4, 4},
      {"query value into 8 bytes", IOCTL_QUERY_VALUE, 0, 8},
      {"event with an input", IOCTL_GET_EVENT, 4, kEventRecordSize},
      {"event into a larger buffer", IOCTL_GET_EVENT, 0, kEventRecordSize + 16},
  };
  std::vector<BYTE> in(64, 0);
  in[0] = 'a';  // a one-unit path with its NUL where a path is sent
  std::vector<BYTE> out(kEventRecordSize + 16, 0xCC);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(kUntouched);
    EXPECT_FALSE(Control(c.code, c.inSize ? in.data() : NULL, c.inSize, c.outSize ? out.data() : NULL, c.outSize));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  }
  EXPECT_EQ(0u, Config().protect) << "a refused set changes nothing";
}

TEST_F(DriverTest, RecordsTheConfigurationItIsSent) {
  const DriverConfig before = Config();
  EXPECT_EQ(0u, before.protect);
  EXPECT_EQ(0u, before.unloadAllowed);

  const DWORD on = 1;
  const DWORD mode = 3;
  const int64_t pid = 0x123456789LL;
  ASSERT_TRUE(Control(IOCTL_SET_PROTECT, &on, 4, NULL, 0));
  ASSERT_TRUE(Control(IOCTL_SET_SERVICE_PROTECT, &on, 4, NULL, 0));
  ASSERT_TRUE(Control(IOCTL_SET_WORK_MODE, &mode, 4, NULL, 0));
  ASSERT_TRUE(Control(IOCTL_ADD_SERVICE_PID, &pid, 8, NULL, 0));
  const std::vector<BYTE> safe = WidePath(u"C:\\Program Files\\Orvel\\client");
  const std::vector<BYTE> key = WidePath(u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\KyrSecGuard");
  ASSERT_TRUE(Control(IOCTL_ADD_SAFE_PATH, safe.data(), static_cast<DWORD>(safe.size()), NULL, 0));
  ASSERT_TRUE(Control(IOCTL_ADD_REGISTRY_PATH, key.data(), static_cast<DWORD>(key.size()), NULL, 0));
  ASSERT_TRUE(Control(IOCTL_NOTIFY, NULL, 0, NULL, 0));

  const DriverConfig c = Config();
  EXPECT_EQ(1u, c.protect);
  EXPECT_EQ(1u, c.serviceProtect);
  EXPECT_EQ(3, c.workMode);
  EXPECT_EQ(pid, c.servicePid);
  EXPECT_EQ(1u, c.safePaths);
  EXPECT_EQ(0u, c.otherPaths);
  EXPECT_EQ(1u, c.registryPaths);
  EXPECT_EQ(1u, c.notifies);
  EXPECT_EQ(0, std::memcmp(c.lastSafePath, safe.data(), safe.size()));
  EXPECT_EQ(0, std::memcmp(c.lastRegistryPath, key.data(), key.size()));

  const DWORD off = 0;
  ASSERT_TRUE(Control(IOCTL_SET_PROTECT, &off, 4, NULL, 0));
  EXPECT_EQ(0u, Config().protect);
}

// Every path as received, in order, each kind apart; a query past them is refused.
TEST_F(DriverTest, KeepsEachPathItIsSentInOrder) {
  const std::vector<BYTE> first = WidePath(u"C:\\Program Files\\Orvel");
  const std::vector<BYTE> second = WidePath(u"C:\\ProgramData\\Orvel\\x");
  const std::vector<BYTE> key = WidePath(u"\\REGISTRY\\MACHINE\\SOFTWARE\\Orvel");
  ASSERT_TRUE(Control(IOCTL_ADD_SAFE_PATH, first.data(), static_cast<DWORD>(first.size()), NULL, 0));
  ASSERT_TRUE(Control(IOCTL_ADD_SAFE_PATH, second.data(), static_cast<DWORD>(second.size()), NULL, 0));
  ASSERT_TRUE(Control(IOCTL_ADD_REGISTRY_PATH, key.data(), static_cast<DWORD>(key.size()), NULL, 0));

  struct Case {
    uint32_t kind;
    uint32_t index;
    const std::vector<BYTE>* path;  // null: refused
  };
  const Case cases[] = {
      {secguard_test::kSafePath, 0, &first},     {secguard_test::kSafePath, 1, &second},
      {secguard_test::kSafePath, 2, nullptr},    {secguard_test::kRegistryPath, 0, &key},
      {secguard_test::kOtherPath, 0, nullptr},   {3, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.index));
    const secguard_test::PathQuery query = {c.kind, c.index};
    std::vector<BYTE> out(kPathBytes + 8, 0xCC);
    DWORD returned = 0;
    SetLastError(kUntouched);
    const bool ok = Control(secguard_test::IOCTL_TEST_GET_PATH, &query, sizeof(query), out.data(),
                            static_cast<DWORD>(out.size()), &returned);
    if (c.path == nullptr) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
      continue;
    }
    ASSERT_TRUE(ok) << GetLastError();
    ASSERT_EQ(c.path->size(), returned);
    EXPECT_EQ(0, std::memcmp(out.data(), c.path->data(), returned));
    EXPECT_EQ(0xCC, out[returned]) << "nothing written past the path";
  }
}

TEST_F(DriverTest, HandsOutQueuedEventRecordsInOrder) {
  EventRecord first{};
  first.type = EVENT_UNLINK;
  first.pid = 4321;
  const std::vector<BYTE> target = WidePath(u"\\Device\\HarddiskVolume3\\Program Files\\Orvel\\a.exe");
  std::memcpy(first.path, target.data(), target.size());
  EventRecord second{};
  second.type = EVENT_OPEN_PROCESS;
  second.pid = 99;
  second.process.desiredAccess = 0x1;
  ASSERT_TRUE(Control(secguard_test::IOCTL_TEST_QUEUE_EVENT, &first, sizeof(first), NULL, 0));
  ASSERT_TRUE(Control(secguard_test::IOCTL_TEST_QUEUE_EVENT, &second, sizeof(second), NULL, 0));
  EXPECT_EQ(2u, Config().queued);

  for (const EventRecord* expected : {&first, &second}) {
    std::vector<BYTE> out(kEventRecordSize, 0xCC);
    DWORD returned = 0;
    ASSERT_TRUE(Control(IOCTL_GET_EVENT, NULL, 0, out.data(), kEventRecordSize, &returned));
    ASSERT_EQ(kEventRecordSize, returned);
    EXPECT_EQ(0, std::memcmp(expected, out.data(), kEventRecordSize)) << "type " << expected->type;
  }
  DWORD returned = kUntouched;
  std::vector<BYTE> out(kEventRecordSize, 0xCC);
  EXPECT_TRUE(Control(IOCTL_GET_EVENT, NULL, 0, out.data(), kEventRecordSize, &returned));
  EXPECT_EQ(0u, returned) << "the queue is empty again";
}

// Without an unload routine a driver cannot be stopped: Windows refuses the stop request with
// ERROR_INVALID_SERVICE_CONTROL; Wine takes the request and leaves the driver running. Either way
// the driver stays loaded and keeps answering.
TEST_F(DriverTest, RefusesToStopBeforeItsUnloadRequest) {
  SERVICE_STATUS status{};
  SetLastError(kUntouched);
  const bool accepted = ControlService(service_, SERVICE_CONTROL_STOP, &status) != FALSE;
  if (!UnderWine()) {
    EXPECT_FALSE(accepted);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL), GetLastError());
  }
  Sleep(500);  // a stop that went ahead would be done by now
  SERVICE_STATUS now{};
  ASSERT_TRUE(QueryServiceStatus(service_, &now));
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), now.dwCurrentState);
  EXPECT_TRUE(Control(IOCTL_NOTIFY, NULL, 0, NULL, 0)) << "still answers";
  EXPECT_EQ(0u, Config().unloadAllowed);
}

TEST_F(DriverTest, StopsAfterItsUnloadRequest) {
  ASSERT_TRUE(Control(IOCTL_SET_UNLOAD_ROUTINE, NULL, 0, NULL, 0));
  EXPECT_EQ(1u, Config().unloadAllowed);
  CloseHandle(device_);
  device_ = INVALID_HANDLE_VALUE;
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  EXPECT_TRUE(WaitForState(service_, SERVICE_STOPPED));
  SetLastError(kUntouched);
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open()) << "the device is gone with the driver";
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

}  // namespace
