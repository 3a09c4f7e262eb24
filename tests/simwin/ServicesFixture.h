// A fresh machine with the service control manager open, for the tests of services and the
// driver model. Checks at the end that every handle the test opened was closed.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "platform/SecGuardDriverInterface.h"
#include "platform/simwin/SimServices.h"
#include "tests/simwin/SimwinTest.h"

namespace simwintest {

class ServicesTest : public SimwinTest {
 protected:
  void SetUp() override {
    SimwinTest::SetUp();
    if (HasFatalFailure()) return;
    startHandles_ = simwin::OpenHandleCount();
    manager_ = OpenSCManagerW(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(nullptr, manager_);
  }

  void TearDown() override {
    if (manager_) {
      EXPECT_TRUE(CloseServiceHandle(manager_));
    }
    EXPECT_EQ(startHandles_, simwin::OpenHandleCount()) << "the test left handles open";
    SimwinTest::TearDown();
  }

  // What a ResetMachine in the middle of a test needs: the manager handle of the old machine
  // means nothing to the new one.
  void ResetMachineTo(const std::string& dir) {
    CloseServiceHandle(manager_);
    simwin::ResetMachine(dir);
    startHandles_ = 0;
    manager_ = OpenSCManagerW(NULL, NULL, SC_MANAGER_ALL_ACCESS);
  }

 public:
  // Public, for the case tables.
  using SimwinTest::WriteHostFile;

  SC_HANDLE Manager() const { return manager_; }

  SC_HANDLE Create(const std::string& name, DWORD type, const std::string& path, DWORD start = SERVICE_DEMAND_START,
                   const char* dependencies = NULL, const char* group = NULL) {
    return CreateServiceA(manager_, name.c_str(), NULL, SERVICE_ALL_ACCESS, type, start, SERVICE_ERROR_NORMAL,
                          path.c_str(), group, NULL, dependencies, NULL, NULL);
  }

  // A driver whose image is there, so that it starts.
  SC_HANDLE CreateStartableDriver(const std::string& name, const char* dependencies = NULL, const char* group = NULL) {
    WriteHostFile("C/Drivers/" + name + ".sys", "MZ");
    return Create(name, SERVICE_KERNEL_DRIVER, "C:\\Drivers\\" + name + ".sys", SERVICE_DEMAND_START, dependencies,
                  group);
  }

  SC_HANDLE Open(const std::string& name, DWORD access = SERVICE_ALL_ACCESS) {
    return OpenServiceA(manager_, name.c_str(), access);
  }

  // The status a query answers; dwCurrentState 0 when the query fails.
  static SERVICE_STATUS Query(SC_HANDLE service) {
    SERVICE_STATUS status = {};
    if (!QueryServiceStatus(service, &status)) status.dwCurrentState = 0;
    return status;
  }

  static DWORD StateOf(SC_HANDLE service) { return Query(service).dwCurrentState; }

  // ControlService's result: its last error (0 on success) and the status it filled in.
  struct ControlResult {
    DWORD error;
    SERVICE_STATUS status;
  };
  static ControlResult Control(SC_HANDLE service, DWORD control) {
    ControlResult r;
    std::memset(&r.status, 0xCC, sizeof(r.status));
    SetLastError(0);
    r.error = ControlService(service, control, &r.status) ? 0 : GetLastError();
    return r;
  }

  static DWORD StartError(SC_HANDLE service) {
    SetLastError(0);
    return StartServiceW(service, 0, NULL) ? 0 : GetLastError();
  }

  // A service of the given kind as AddService takes it.
  static simwin::ServiceInfo Info(const std::string& name, uint32_t type, uint32_t state) {
    simwin::ServiceInfo info;
    info.name = name;
    info.type = type;
    info.state = state;
    info.imagePath = type == SERVICE_WIN32_OWN_PROCESS ? "C:\\Svc\\" + name + ".exe" : "\\??\\C:\\Drivers\\" + name + ".sys";
    return info;
  }

  static std::string ServiceKey(const std::string& name) { return "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + name; }

 private:
  SC_HANDLE manager_ = NULL;
  size_t startHandles_ = 0;
};

}  // namespace simwintest
