// The service control manager as simwin runs it: the database and its registry keys, the
// behaviours a test gives a service, dependencies, driver images, deletion, a reboot, access
// rights, and the call record.
#include <functional>

#include "tests/simwin/ServicesFixture.h"

namespace simwintest {
namespace {

using SimwinServices = ServicesTest;

constexpr uint32_t kInjected = 1117;  // ERROR_IO_DEVICE: a code no emulated function makes up

std::vector<uint8_t> Sz(const std::string& text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

std::vector<uint8_t> Multi(const std::vector<std::string>& items) {
  std::vector<uint8_t> bytes;
  for (const std::string& item : items) {
    bytes.insert(bytes.end(), item.begin(), item.end());
    bytes.push_back(0);
  }
  bytes.push_back(0);
  return bytes;
}

std::string Arg(const simwin::CallRecord& call, const std::string& name) {
  for (const auto& [key, value] : call.args) {
    if (key == name) return value;
  }
  return "<none>";
}

TEST_F(SimwinServices, FreshMachineRunsTheFilterManager) {
  const auto services = simwin::Services();
  ASSERT_EQ(1u, services.size());
  EXPECT_EQ("FltMgr", services[0].name);
  const auto fltMgr = simwin::GetService("fltmgr");
  ASSERT_TRUE(fltMgr.has_value());
  EXPECT_EQ(static_cast<uint32_t>(SERVICE_FILE_SYSTEM_DRIVER), fltMgr->type);
  EXPECT_EQ(static_cast<uint32_t>(SERVICE_RUNNING), fltMgr->state);
  EXPECT_EQ(static_cast<uint32_t>(SERVICE_FILE_SYSTEM_DRIVER), simwin::RegGet(ServiceKey("FltMgr"), "Type")->data[0]);

  SC_HANDLE service = Open("FLTMGR", SERVICE_QUERY_STATUS);
  ASSERT_NE(nullptr, service);
  const SERVICE_STATUS status = Query(service);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), status.dwCurrentState);
  EXPECT_EQ(0u, status.dwControlsAccepted) << "the filter manager never unloads";
  EXPECT_EQ(0u, status.dwWin32ExitCode);
  CloseServiceHandle(service);
  EXPECT_FALSE(simwin::Driver().loaded);
}

TEST_F(SimwinServices, ResetForgetsEverything) {
  simwin::AddService(Info("Extra", SERVICE_KERNEL_DRIVER, SERVICE_RUNNING));
  simwin::SetServiceState("FltMgr", SERVICE_STOPPED);
  simwin::SetServiceBehaviour("Extra", simwin::ServiceBehaviour{0, false, false, 5});
  simwin::SetDosDevice("E:", "\\Device\\HarddiskVolume9");

  ResetMachineTo(Dir() + "/again");
  EXPECT_FALSE(simwin::GetService("Extra").has_value());
  EXPECT_FALSE(simwin::RegKeyExists(ServiceKey("Extra")));
  EXPECT_EQ(static_cast<uint32_t>(SERVICE_RUNNING), simwin::GetService("FltMgr")->state);
  EXPECT_EQ(2u, simwin::DosDevices().size());

  // A behaviour set on the old machine is gone too: the new service starts.
  WriteHostFile("again/C/Drivers/Extra.sys", "MZ");
  SC_HANDLE extra = Create("Extra", SERVICE_KERNEL_DRIVER, "C:\\Drivers\\Extra.sys");
  ASSERT_NE(nullptr, extra);
  EXPECT_EQ(0u, StartError(extra));
  CloseServiceHandle(extra);
}

TEST_F(SimwinServices, AddServiceWritesTheKeyAsWindowsKeepsItAndReplaces) {
  simwin::ServiceInfo info = Info("Filter", SERVICE_FILE_SYSTEM_DRIVER, SERVICE_STOPPED);
  info.displayName = "The Filter";
  info.start = SERVICE_SYSTEM_START;
  info.errorControl = SERVICE_ERROR_CRITICAL;
  info.group = "FSFilter Activity Monitor";
  info.dependencies = {"FltMgr", "+Base", "Other"};
  simwin::AddService(info);

  const std::string key = ServiceKey("Filter");
  EXPECT_EQ(Sz(info.imagePath), simwin::RegGet(key, "ImagePath")->data);
  EXPECT_EQ(static_cast<uint32_t>(REG_EXPAND_SZ), simwin::RegGet(key, "ImagePath")->type);
  EXPECT_EQ(Sz("The Filter"), simwin::RegGet(key, "DisplayName")->data);
  EXPECT_EQ(Sz("FSFilter Activity Monitor"), simwin::RegGet(key, "Group")->data);
  EXPECT_EQ((std::vector<uint8_t>{1, 0, 0, 0}), simwin::RegGet(key, "Start")->data);
  EXPECT_EQ((std::vector<uint8_t>{3, 0, 0, 0}), simwin::RegGet(key, "ErrorControl")->data);
  EXPECT_EQ(Multi({"FltMgr", "Other"}), simwin::RegGet(key, "DependOnService")->data);
  EXPECT_EQ(Multi({"Base"}), simwin::RegGet(key, "DependOnGroup")->data) << "group dependencies apart";
  const auto got = simwin::GetService("FILTER");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(info.dependencies, got->dependencies);
  EXPECT_EQ("The Filter", got->displayName);

  // Replacing drops what the new service does not have and keeps open handles working.
  SC_HANDLE service = Open("Filter", SERVICE_QUERY_STATUS);
  ASSERT_NE(nullptr, service);
  simwin::AddService(Info("filter", SERVICE_KERNEL_DRIVER, SERVICE_RUNNING));
  EXPECT_FALSE(simwin::RegGet(key, "DependOnService").has_value());
  EXPECT_FALSE(simwin::RegGet(key, "DependOnGroup").has_value());
  EXPECT_FALSE(simwin::RegGet(key, "Group").has_value());
  EXPECT_EQ(2u, simwin::Services().size());
  const SERVICE_STATUS status = Query(service);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), status.dwCurrentState);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_KERNEL_DRIVER), status.dwServiceType);
  CloseServiceHandle(service);
}

TEST_F(SimwinServices, NeverStartedUntilItIs) {
  SC_HANDLE service = CreateStartableDriver("Fresh");
  ASSERT_NE(nullptr, service);
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_NEVER_STARTED), Query(service).dwWin32ExitCode);
  ASSERT_EQ(0u, StartError(service));
  EXPECT_EQ(0u, Query(service).dwWin32ExitCode);
  ASSERT_EQ(0u, Control(service, SERVICE_CONTROL_STOP).error);
  EXPECT_EQ(0u, Query(service).dwWin32ExitCode) << "a stop after a run is no failure";
  CloseServiceHandle(service);
}

// ---------------------------------------------------------------------------------------------
// Behaviours
// ---------------------------------------------------------------------------------------------

struct PollCase {
  const char* label;
  DWORD type;
  int polls;
};

class SimwinServiceStopPolls : public ServicesTest, public ::testing::WithParamInterface<PollCase> {};

TEST_P(SimwinServiceStopPolls, StopPendingLastsExactlyThatManyQueries) {
  const PollCase& c = GetParam();
  simwin::AddService(Info("Slow", c.type, SERVICE_RUNNING));
  simwin::SetServiceBehaviour("Slow", simwin::ServiceBehaviour{c.polls, false, false, 0});
  SC_HANDLE service = Open("Slow");
  ASSERT_NE(nullptr, service);

  const ControlResult stop = Control(service, SERVICE_CONTROL_STOP);
  ASSERT_EQ(0u, stop.error);
  EXPECT_EQ(static_cast<DWORD>(c.polls ? SERVICE_STOP_PENDING : SERVICE_STOPPED), stop.status.dwCurrentState);
  DWORD lastCheckPoint = stop.status.dwCheckPoint;
  for (int i = 0; i < c.polls; ++i) {
    SCOPED_TRACE(i);
    const SERVICE_STATUS status = Query(service);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOP_PENDING), status.dwCurrentState);
    EXPECT_EQ(0u, status.dwControlsAccepted);
    EXPECT_GT(status.dwCheckPoint, lastCheckPoint) << "a service on its way shows progress";
    EXPECT_GT(status.dwWaitHint, 0u);
    lastCheckPoint = status.dwCheckPoint;
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL), Control(service, SERVICE_CONTROL_STOP).error);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING), StartError(service));
  }
  const SERVICE_STATUS done = Query(service);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), done.dwCurrentState);
  EXPECT_EQ(0u, done.dwCheckPoint);
  EXPECT_EQ(0u, done.dwWaitHint);
  EXPECT_EQ(static_cast<uint32_t>(SERVICE_STOPPED), simwin::GetService("Slow")->state);
  CloseServiceHandle(service);
}

INSTANTIATE_TEST_SUITE_P(Polls, SimwinServiceStopPolls,
                         ::testing::Values(PollCase{"DriverAtOnce", SERVICE_KERNEL_DRIVER, 0},
                                           PollCase{"DriverOnce", SERVICE_KERNEL_DRIVER, 1},
                                           PollCase{"ProcessAtOnce", SERVICE_WIN32_OWN_PROCESS, 0},
                                           PollCase{"ProcessThrice", SERVICE_WIN32_OWN_PROCESS, 3}),
                         [](const ::testing::TestParamInfo<PollCase>& info) { return std::string(info.param.label); });

TEST_F(SimwinServices, HungStopNeverEndsAndShowsNoProgress) {
  simwin::AddService(Info("Hung", SERVICE_KERNEL_DRIVER, SERVICE_RUNNING));
  simwin::SetServiceBehaviour("Hung", simwin::ServiceBehaviour{2, true, false, 0});
  SC_HANDLE service = Open("Hung");
  ASSERT_EQ(0u, Control(service, SERVICE_CONTROL_STOP).error);
  const DWORD checkPoint = Query(service).dwCheckPoint;
  for (int i = 0; i < 10; ++i) {
    const SERVICE_STATUS status = Query(service);
    ASSERT_EQ(static_cast<DWORD>(SERVICE_STOP_PENDING), status.dwCurrentState) << i;
    EXPECT_EQ(checkPoint, status.dwCheckPoint);
  }
  // Only the control side ends it.
  simwin::SetServiceState("Hung", SERVICE_STOPPED);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), StateOf(service));
  CloseServiceHandle(service);
}

TEST_F(SimwinServices, HungStartReportsSuccessAndStaysPending) {
  simwin::SetServiceBehaviour("Starter", simwin::ServiceBehaviour{0, false, true, 0});
  SC_HANDLE service = CreateStartableDriver("Starter");
  ASSERT_EQ(0u, StartError(service));
  const DWORD checkPoint = Query(service).dwCheckPoint;
  for (int i = 0; i < 5; ++i) {
    const SERVICE_STATUS status = Query(service);
    ASSERT_EQ(static_cast<DWORD>(SERVICE_START_PENDING), status.dwCurrentState);
    EXPECT_EQ(checkPoint, status.dwCheckPoint);
  }
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL), Control(service, SERVICE_CONTROL_STOP).error);
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING), StartError(service));
  CloseServiceHandle(service);
}

TEST_F(SimwinServices, StartErrorFailsEveryStartUntilCleared) {
  SC_HANDLE service = CreateStartableDriver("Failing");
  simwin::SetServiceBehaviour("FAILING", simwin::ServiceBehaviour{0, false, false, 1275});  // ERROR_DRIVER_BLOCKED
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(1275u, StartError(service));
    const SERVICE_STATUS status = Query(service);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), status.dwCurrentState);
    EXPECT_EQ(1275u, status.dwWin32ExitCode) << "the exit code tells why";
  }
  simwin::SetServiceBehaviour("Failing", simwin::ServiceBehaviour{});
  EXPECT_EQ(0u, StartError(service));
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), StateOf(service));
  CloseServiceHandle(service);
}

// ---------------------------------------------------------------------------------------------
// Dependencies
// ---------------------------------------------------------------------------------------------

struct DependencyCase {
  const char* label;
  std::function<void(ServicesTest&)> arrange;  // makes the services "Needed", "Member", ...
  const char* dependencies;                   // of the service started
  DWORD error;
  std::vector<std::string> running;  // services running afterwards, besides FltMgr
};

class SimwinServiceDependencies : public ServicesTest, public ::testing::WithParamInterface<DependencyCase> {};

TEST_P(SimwinServiceDependencies, AreStartedFirstOrTheStartFails) {
  const DependencyCase& c = GetParam();
  c.arrange(*this);
  SC_HANDLE service = CreateStartableDriver("Main", c.dependencies);
  ASSERT_NE(nullptr, service);
  EXPECT_EQ(c.error, StartError(service));
  std::vector<std::string> running;
  for (const auto& info : simwin::Services()) {
    if (info.state == SERVICE_RUNNING && info.name != "FltMgr") running.push_back(info.name);
  }
  EXPECT_EQ(c.running, running);
  CloseServiceHandle(service);
}

void MakeDriver(ServicesTest& t, const std::string& name, const char* group = NULL, const char* dependencies = NULL) {
  SC_HANDLE h = t.CreateStartableDriver(name, dependencies, group);
  ASSERT_NE(nullptr, h);
  CloseServiceHandle(h);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimwinServiceDependencies,
    ::testing::Values(
        DependencyCase{"Running", [](ServicesTest&) {}, "FltMgr\0", 0, {"Main"}},
        DependencyCase{"StoppedIsStartedFirst", [](ServicesTest& t) { MakeDriver(t, "Needed"); }, "needed\0", 0,
                       {"Main", "Needed"}},
        DependencyCase{"Chain", [](ServicesTest& t) { MakeDriver(t, "Base"); MakeDriver(t, "Needed", NULL, "Base\0"); },
                       "Needed\0", 0, {"Base", "Main", "Needed"}},
        DependencyCase{"Missing", [](ServicesTest&) {}, "NoSuchService\0", ERROR_SERVICE_DEPENDENCY_DELETED, {}},
        DependencyCase{"MarkedForDelete",
                       [](ServicesTest& t) {
                         MakeDriver(t, "Needed");
                         SC_HANDLE h = t.Open("Needed");
                         DeleteService(h);
                         simwin::SetServiceState("Needed", SERVICE_RUNNING);  // keeps it in the database
                         CloseServiceHandle(h);
                       },
                       "Needed\0", ERROR_SERVICE_DEPENDENCY_DELETED, {"Needed"}},
        DependencyCase{"Disabled",
                       [](ServicesTest& t) {
                         t.WriteHostFile("C/Drivers/Needed.sys", "MZ");
                         CloseServiceHandle(t.Create("Needed", SERVICE_KERNEL_DRIVER, "C:\\Drivers\\Needed.sys",
                                                     SERVICE_DISABLED));
                       },
                       "Needed\0", ERROR_SERVICE_DEPENDENCY_FAIL, {}},
        DependencyCase{"FailsToStart",
                       [](ServicesTest& t) {
                         MakeDriver(t, "Needed");
                         simwin::SetServiceBehaviour("Needed", simwin::ServiceBehaviour{0, false, false, 31});
                       },
                       "Needed\0", ERROR_SERVICE_DEPENDENCY_FAIL, {}},
        DependencyCase{"HangsInStart",
                       [](ServicesTest& t) {
                         MakeDriver(t, "Needed");
                         simwin::SetServiceBehaviour("Needed", simwin::ServiceBehaviour{0, false, true, 0});
                       },
                       "Needed\0", ERROR_SERVICE_DEPENDENCY_FAIL, {}},
        DependencyCase{"Cycle", [](ServicesTest& t) { MakeDriver(t, "Needed", NULL, "Main\0"); }, "Needed\0",
                       ERROR_SERVICE_DEPENDENCY_FAIL, {}},
        DependencyCase{"GroupMembersAreStarted",
                       [](ServicesTest& t) {
                         MakeDriver(t, "Member", "Base Group");
                         MakeDriver(t, "Broken", "Base Group");
                         simwin::SetServiceBehaviour("Broken", simwin::ServiceBehaviour{0, false, false, 31});
                       },
                       "+base group\0", 0, {"Main", "Member"}},
        DependencyCase{"EmptyGroup", [](ServicesTest&) {}, "+Nobody\0", ERROR_SERVICE_DEPENDENCY_FAIL, {}}),
    [](const ::testing::TestParamInfo<DependencyCase>& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// Driver images
// ---------------------------------------------------------------------------------------------

struct ImageCase {
  const char* label;
  const char* hostFile;   // under the machine folder; nullptr: none
  const char* given;      // to CreateServiceA
  const char* registry;   // ImagePath written over the key afterwards; nullptr: leave, "": delete
  DWORD error;
};

class SimwinDriverImages : public ServicesTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(SimwinDriverImages, AreFoundAsTheLoaderFindsThem) {
  const ImageCase& c = GetParam();
  if (c.hostFile) WriteHostFile(c.hostFile, "MZ");
  SC_HANDLE service = Create("Drv", SERVICE_KERNEL_DRIVER, c.given);
  ASSERT_NE(nullptr, service);
  if (c.registry && *c.registry) {
    simwin::RegSet(ServiceKey("Drv"), "ImagePath", simwin::RegValue{REG_EXPAND_SZ, Sz(c.registry)});
  } else if (c.registry) {
    simwin::RegDelete(ServiceKey("Drv"), "ImagePath");
  }
  EXPECT_EQ(c.error, StartError(service));
  EXPECT_EQ(static_cast<DWORD>(c.error ? SERVICE_STOPPED : SERVICE_RUNNING), StateOf(service));
  if (c.error) {
    EXPECT_EQ(c.error, Query(service).dwWin32ExitCode);
  }
  CloseServiceHandle(service);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SimwinDriverImages,
    ::testing::Values(
        ImageCase{"DosPath", "C/Drivers/drv.sys", "C:\\Drivers\\drv.sys", nullptr, 0},
        ImageCase{"OtherCase", "C/Drivers/drv.sys", "c:\\DRIVERS\\Drv.SYS", nullptr, 0},
        ImageCase{"NtPath", "C/Drivers/drv.sys", "\\??\\C:\\Drivers\\drv.sys", nullptr, 0},
        ImageCase{"SystemRootVariable", "C/Windows/System32/drivers/drv.sys", "%SystemRoot%\\System32\\drivers\\drv.sys",
                  nullptr, 0},
        ImageCase{"SystemRootLink", "C/Windows/System32/drivers/drv.sys", "\\SystemRoot\\System32\\drivers\\drv.sys",
                  nullptr, 0},
        ImageCase{"RelativeToTheSystemRoot", "C/Windows/System32/drivers/drv.sys", "system32\\drivers\\drv.sys", nullptr,
                  0},
        ImageCase{"OtherDrive", "D/Drivers/drv.sys", "D:\\Drivers\\drv.sys", nullptr, 0},
        ImageCase{"MissingFile", "C/Drivers/other.sys", "C:\\Drivers\\drv.sys", nullptr, ERROR_FILE_NOT_FOUND},
        ImageCase{"MissingFolder", nullptr, "C:\\NoFolder\\drv.sys", nullptr, ERROR_PATH_NOT_FOUND},
        ImageCase{"VolumeNtPath", "C/Drivers/drv.sys", "\\Device\\HarddiskVolume3\\Drivers\\drv.sys", nullptr, 0},
        ImageCase{"UnknownNtPath", nullptr, "\\Device\\NoSuchVolume\\drv.sys", nullptr, ERROR_PATH_NOT_FOUND},
        // The loader reads the key at the start, not what the SCM was told.
        ImageCase{"KeyChangedSince", "C/New/drv.sys", "C:\\Old\\drv.sys", "\\??\\C:\\New\\drv.sys", 0},
        ImageCase{"KeyChangedToMissing", "C/Old/drv.sys", "C:\\Old\\drv.sys", "C:\\Gone\\drv.sys", ERROR_PATH_NOT_FOUND},
        ImageCase{"NoImagePathMeansTheDefault", "C/Windows/System32/drivers/Drv.sys", "C:\\Elsewhere\\drv.sys", "", 0}),
    [](const ::testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.label); });

TEST_F(SimwinServices, ServiceProcessesNeedNoImage) {
  SC_HANDLE service = Create("Proc", SERVICE_WIN32_OWN_PROCESS, "C:\\Missing\\proc.exe -k x");
  ASSERT_NE(nullptr, service);
  EXPECT_EQ(0u, StartError(service));
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), StateOf(service));
  CloseServiceHandle(service);
}

// ---------------------------------------------------------------------------------------------
// Deletion and reboots
// ---------------------------------------------------------------------------------------------

TEST_F(SimwinServices, RunningMarkedServiceGoesWhenItStops) {
  SC_HANDLE service = CreateStartableDriver("Doomed");
  ASSERT_EQ(0u, StartError(service));
  simwin::SetServiceBehaviour("Doomed", simwin::ServiceBehaviour{1, false, false, 0});
  ASSERT_TRUE(DeleteService(service));
  EXPECT_TRUE(simwin::GetService("Doomed")->markedForDelete);

  ASSERT_EQ(0u, Control(service, SERVICE_CONTROL_STOP).error);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOP_PENDING), StateOf(service));
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), StateOf(service));
  EXPECT_TRUE(simwin::GetService("Doomed").has_value()) << "its handle is open";
  CloseServiceHandle(service);
  EXPECT_FALSE(simwin::GetService("Doomed").has_value());
  EXPECT_FALSE(simwin::RegKeyExists(ServiceKey("Doomed")));

  // Without a handle open, the stop itself takes it away.
  simwin::ServiceInfo info = Info("Orphan", SERVICE_KERNEL_DRIVER, SERVICE_RUNNING);
  info.markedForDelete = true;
  simwin::AddService(info);
  ASSERT_TRUE(simwin::GetService("Orphan").has_value());
  simwin::SetServiceState("Orphan", SERVICE_STOPPED);
  EXPECT_FALSE(simwin::GetService("Orphan").has_value());
  EXPECT_FALSE(simwin::RegKeyExists(ServiceKey("Orphan")));
}

TEST_F(SimwinServices, KeyHandlesOpenOnADeletedServiceSeeItDeleted) {
  SC_HANDLE service = CreateStartableDriver("Keyed");
  HKEY key = NULL;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Keyed", 0,
                                         KEY_ALL_ACCESS, &key));
  ASSERT_TRUE(DeleteService(service));
  CloseServiceHandle(service);
  const BYTE one[4] = {1, 0, 0, 0};
  EXPECT_EQ(ERROR_KEY_DELETED, RegSetValueExA(key, "Late", 0, REG_DWORD, one, 4));
  RegCloseKey(key);
}

TEST_F(SimwinServices, RebootStopsEverythingAndReadsTheRegistry) {
  SC_HANDLE marked = CreateStartableDriver("Marked");
  ASSERT_TRUE(DeleteService(marked));
  SC_HANDLE kept = CreateStartableDriver("Kept");
  ASSERT_EQ(0u, StartError(kept));
  simwin::AddService(Info("Unkeyed", SERVICE_KERNEL_DRIVER, SERVICE_RUNNING));
  // Changes made in the registry directly count from the next boot on.
  simwin::RegSetDword(ServiceKey("Kept"), "Start", SERVICE_DISABLED);
  simwin::RegDeleteKeyTree(ServiceKey("Unkeyed"));
  simwin::RegSetDword(ServiceKey("Written"), "Type", SERVICE_KERNEL_DRIVER);
  simwin::RegSetSz(ServiceKey("Written"), "ImagePath", "\\??\\C:\\Drivers\\Written.sys");
  simwin::RegSetDword(ServiceKey("NotAService"), "Whatever", 1);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), StateOf(kept));
  EXPECT_FALSE(simwin::GetService("Written").has_value()) << "unknown until the reboot";

  simwin::StopAllServices();

  std::vector<std::string> names;
  for (const auto& info : simwin::Services()) {
    names.push_back(info.name);
    EXPECT_EQ(static_cast<uint32_t>(SERVICE_STOPPED), info.state) << info.name;
  }
  EXPECT_EQ((std::vector<std::string>{"FltMgr", "Kept", "Written"}), names);
  EXPECT_FALSE(simwin::RegKeyExists(ServiceKey("Marked")));
  EXPECT_EQ(static_cast<uint32_t>(SERVICE_DISABLED), simwin::GetService("Kept")->start);
  EXPECT_EQ("\\??\\C:\\Drivers\\Written.sys", simwin::GetService("Written")->imagePath);

  // A handle to a service that survived still works; one to a service that went does not.
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), StateOf(kept));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DISABLED), StartError(kept));
  SERVICE_STATUS status;
  SetLastError(0);
  EXPECT_FALSE(QueryServiceStatus(marked, &status));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_TRUE(CloseServiceHandle(marked)) << "closing it is still fine";
  CloseServiceHandle(kept);
}

// ---------------------------------------------------------------------------------------------
// Handles, rights and controls
// ---------------------------------------------------------------------------------------------

struct RightCase {
  const char* label;
  DWORD access;  // generic rights included
  bool canQuery, canStart, canStop, canDelete;
};

class SimwinServiceRights : public ServicesTest, public ::testing::WithParamInterface<RightCase> {};

TEST_P(SimwinServiceRights, GenericRightsMapAsWindowsMapsThem) {
  const RightCase& c = GetParam();
  simwin::AddService(Info("Target", SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED));
  SC_HANDLE service = Open("Target", c.access);
  ASSERT_NE(nullptr, service);
  auto allowed = [](DWORD error) { return error != ERROR_ACCESS_DENIED; };
  SERVICE_STATUS status;
  SetLastError(0);
  EXPECT_EQ(c.canQuery, allowed(QueryServiceStatus(service, &status) ? 0 : GetLastError()));
  EXPECT_EQ(c.canStart, allowed(StartError(service)));
  EXPECT_EQ(c.canStop, allowed(Control(service, SERVICE_CONTROL_STOP).error));
  SetLastError(0);
  EXPECT_EQ(c.canDelete, allowed(DeleteService(service) ? 0 : GetLastError()));
  CloseServiceHandle(service);
}

INSTANTIATE_TEST_SUITE_P(
    Rights, SimwinServiceRights,
    ::testing::Values(RightCase{"GenericRead", GENERIC_READ, true, false, false, false},
                      RightCase{"GenericExecute", GENERIC_EXECUTE, false, true, true, false},
                      RightCase{"GenericWrite", GENERIC_WRITE, false, false, false, false},
                      RightCase{"GenericAll", GENERIC_ALL, true, true, true, true},
                      RightCase{"MaximumAllowed", 0x02000000, true, true, true, true},
                      RightCase{"StartAndDelete", SERVICE_START | DELETE, false, true, false, true},
                      RightCase{"None", 0, false, false, false, false}),
    [](const ::testing::TestParamInfo<RightCase>& info) { return std::string(info.param.label); });

TEST_F(SimwinServices, ManagerRightsAndRemoteMachines) {
  SC_HANDLE reader = OpenSCManagerW(NULL, NULL, GENERIC_READ);
  SC_HANDLE writer = OpenSCManagerW(NULL, NULL, GENERIC_WRITE);
  ASSERT_NE(nullptr, reader);
  ASSERT_NE(nullptr, writer);
  SetLastError(0);
  SC_HANDLE byReader = CreateServiceA(reader, "ByReader", NULL, 0, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                                      SERVICE_ERROR_NORMAL, "C:\\x.sys", NULL, NULL, NULL, NULL, NULL);
  EXPECT_EQ(nullptr, byReader);
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  SC_HANDLE byWriter = CreateServiceA(writer, "ByWriter", NULL, 0, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                                      SERVICE_ERROR_NORMAL, "C:\\x.sys", NULL, NULL, NULL, NULL, NULL);
  ASSERT_NE(nullptr, byWriter);
  // Every manager handle may open services.
  SC_HANDLE opened = OpenServiceA(reader, "ByWriter", SERVICE_QUERY_STATUS);
  EXPECT_NE(nullptr, opened);
  CloseServiceHandle(opened);
  CloseServiceHandle(byWriter);
  CloseServiceHandle(writer);
  CloseServiceHandle(reader);

  SetLastError(0);
  EXPECT_EQ(nullptr, OpenSCManagerW(SG_WIDE("\\\\OtherHost"), NULL, SC_MANAGER_CONNECT));
  EXPECT_EQ(static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE), GetLastError());
  SC_HANDLE local = OpenSCManagerW(SG_WIDE(""), SG_WIDE("servicesactive"), SC_MANAGER_CONNECT);
  EXPECT_NE(nullptr, local) << "an empty machine name is this one";
  CloseServiceHandle(local);
}

struct ControlCase {
  const char* label;
  DWORD type;
  DWORD state;
  DWORD control;
  DWORD error;
  bool filled;
};

class SimwinServiceControls : public ServicesTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(SimwinServiceControls, AnswerAsTheServiceKindAllows) {
  const ControlCase& c = GetParam();
  simwin::AddService(Info("Ctl", c.type, c.state));
  SC_HANDLE service = Open("Ctl");
  const ControlResult r = Control(service, c.control);
  EXPECT_EQ(c.error, r.error);
  if (c.filled) {
    EXPECT_EQ(c.state, r.status.dwCurrentState);
    EXPECT_EQ(c.type, r.status.dwServiceType);
  } else {
    EXPECT_EQ(0xCCCCCCCCu, r.status.dwCurrentState) << "not filled in";
  }
  EXPECT_EQ(static_cast<uint32_t>(c.state), simwin::GetService("Ctl")->state) << "no control but stop changes it";
  CloseServiceHandle(service);
}

INSTANTIATE_TEST_SUITE_P(
    Controls, SimwinServiceControls,
    ::testing::Values(
        ControlCase{"InterrogateProcess", SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, SERVICE_CONTROL_INTERROGATE, 0, true},
        ControlCase{"InterrogateDriver", SERVICE_KERNEL_DRIVER, SERVICE_RUNNING, SERVICE_CONTROL_INTERROGATE,
                    ERROR_INVALID_SERVICE_CONTROL, true},
        ControlCase{"InterrogateStopped", SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, SERVICE_CONTROL_INTERROGATE,
                    ERROR_SERVICE_NOT_ACTIVE, true},
        ControlCase{"PauseProcess", SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, SERVICE_CONTROL_PAUSE,
                    ERROR_INVALID_SERVICE_CONTROL, true},
        ControlCase{"PauseDriver", SERVICE_FILE_SYSTEM_DRIVER, SERVICE_RUNNING, SERVICE_CONTROL_PAUSE,
                    ERROR_INVALID_SERVICE_CONTROL, true},
        ControlCase{"UserControlProcess", SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 200, 0, true},
        ControlCase{"UserControlDriver", SERVICE_KERNEL_DRIVER, SERVICE_RUNNING, 200, ERROR_INVALID_SERVICE_CONTROL,
                    true},
        ControlCase{"StopWhileStarting", SERVICE_KERNEL_DRIVER, SERVICE_START_PENDING, SERVICE_CONTROL_STOP,
                    ERROR_SERVICE_CANNOT_ACCEPT_CTRL, true},
        ControlCase{"Undefined", SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, ERROR_INVALID_PARAMETER, false},
        ControlCase{"Shutdown", SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, SERVICE_CONTROL_SHUTDOWN,
                    ERROR_INVALID_PARAMETER, false}),
    [](const ::testing::TestParamInfo<ControlCase>& info) { return std::string(info.param.label); });

TEST_F(SimwinServices, HandlesOfTheWrongKindOrClosedAreInvalid) {
  SC_HANDLE service = CreateStartableDriver("Kinds");
  ASSERT_NE(nullptr, service);
  HANDLE file = CreateFileA("C:\\file.txt", GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  SC_HANDLE asService = reinterpret_cast<SC_HANDLE>(file);

  const struct {
    const char* label;
    std::function<bool()> fails;
  } cases[] = {
      {"service as manager", [&] { return OpenServiceA(service, "Kinds", SERVICE_QUERY_STATUS) == NULL; }},
      {"service as manager to create",
       [&] {
         return CreateServiceA(service, "Other", NULL, 0, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                               SERVICE_ERROR_NORMAL, "C:\\x.sys", NULL, NULL, NULL, NULL, NULL) == NULL;
       }},
      {"manager as service", [&] { return !StartServiceW(Manager(), 0, NULL); }},
      {"file as service", [&] { return !DeleteService(asService); }},
      {"file to close", [&] { return !CloseServiceHandle(asService); }},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_TRUE(c.fails()) << c.label;
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError()) << c.label;
  }
  EXPECT_TRUE(CloseHandle(file)) << "the file stayed open";

  ASSERT_TRUE(CloseServiceHandle(service));
  SERVICE_STATUS status;
  const struct {
    const char* label;
    std::function<BOOL()> call;
  } closed[] = {
      {"query", [&] { return QueryServiceStatus(service, &status); }},
      {"start", [&] { return StartServiceW(service, 0, NULL); }},
      {"control", [&] { return ControlService(service, SERVICE_CONTROL_STOP, &status); }},
      {"delete", [&] { return DeleteService(service); }},
      {"close", [&] { return CloseServiceHandle(service); }},
  };
  for (const auto& c : closed) {
    SetLastError(0);
    EXPECT_FALSE(c.call()) << c.label;
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError()) << c.label;
  }
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), simwin::GetService("Kinds")->state);
}

TEST_F(SimwinServices, DisplayNamesAndTagsOfNewServices) {
  SC_HANDLE first = CreateServiceA(Manager(), "First", "Shown Name", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                   SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "C:\\a.sys", NULL, NULL, NULL, NULL, NULL);
  ASSERT_NE(nullptr, first);
  for (const char* taken : {"shown name", "FIRST", "fltmgr"}) {
    SetLastError(0);
    EXPECT_EQ(nullptr, CreateServiceA(Manager(), "Second", taken, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                      SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "C:\\b.sys", NULL, NULL, NULL, NULL,
                                      NULL))
        << taken;
    EXPECT_EQ(static_cast<DWORD>(ERROR_DUPLICATE_SERVICE_NAME), GetLastError()) << taken;
  }

  DWORD tag = 0;
  SetLastError(0);
  EXPECT_EQ(nullptr, CreateServiceA(Manager(), "Tagged", NULL, 0, SERVICE_KERNEL_DRIVER, SERVICE_BOOT_START,
                                    SERVICE_ERROR_NORMAL, "C:\\t.sys", NULL, &tag, NULL, NULL, NULL));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError()) << "a tag needs a group";
  for (DWORD expected : {1u, 2u}) {
    const std::string name = "Tagged" + std::to_string(expected);
    SC_HANDLE tagged = CreateServiceA(Manager(), name.c_str(), NULL, 0, SERVICE_KERNEL_DRIVER, SERVICE_BOOT_START,
                                      SERVICE_ERROR_NORMAL, "C:\\t.sys", "Boot Bus Extender", &tag, NULL, NULL, NULL);
    ASSERT_NE(nullptr, tagged);
    EXPECT_EQ(expected, tag);
    EXPECT_EQ((std::vector<uint8_t>{static_cast<uint8_t>(expected), 0, 0, 0}), simwin::RegGet(ServiceKey(name), "Tag")->data);
    CloseServiceHandle(tagged);
  }
  // A service process runs as an account; a driver has none.
  SC_HANDLE process = Create("Proc", SERVICE_WIN32_OWN_PROCESS, "C:\\proc.exe", SERVICE_DISABLED);
  ASSERT_NE(nullptr, process);
  EXPECT_EQ(Sz("LocalSystem"), simwin::RegGet(ServiceKey("Proc"), "ObjectName")->data);
  EXPECT_FALSE(simwin::RegGet(ServiceKey("First"), "ObjectName").has_value());
  CloseServiceHandle(process);
  CloseServiceHandle(first);
}

// ---------------------------------------------------------------------------------------------
// Call record and faults
// ---------------------------------------------------------------------------------------------

TEST_F(SimwinServices, CallsAreRecordedWithTheirArguments) {
  simwin::ClearCalls();
  SC_HANDLE service = CreateServiceA(Manager(), "Rec", "Recorded", SERVICE_START | SERVICE_STOP, SERVICE_KERNEL_DRIVER,
                                     SERVICE_SYSTEM_START, SERVICE_ERROR_SEVERE, "C:\\Drivers\\rec.sys", "Grp", NULL,
                                     "FltMgr\0Other\0", NULL, NULL);
  ASSERT_NE(nullptr, service);
  StartError(service);
  Control(service, SERVICE_CONTROL_STOP);
  CloseServiceHandle(service);

  const auto calls = simwin::Calls();
  ASSERT_EQ(4u, calls.size());
  EXPECT_EQ("CreateServiceA", calls[0].api);
  EXPECT_EQ((simwin::CallArgs{{"name", "Rec"},
                              {"displayName", "Recorded"},
                              {"access", "48"},
                              {"type", "1"},
                              {"start", "1"},
                              {"errorControl", "2"},
                              {"path", "C:\\Drivers\\rec.sys"},
                              {"group", "Grp"},
                              {"dependencies", "FltMgr,Other"}}),
            calls[0].args);
  EXPECT_EQ(0u, calls[0].result);
  EXPECT_EQ("StartServiceW", calls[1].api);
  EXPECT_EQ("Rec", Arg(calls[1], "name"));
  EXPECT_EQ(static_cast<uint32_t>(ERROR_SERVICE_DEPENDENCY_DELETED), calls[1].result) << "there is no Other";
  EXPECT_EQ("ControlService", calls[2].api);
  EXPECT_EQ("1", Arg(calls[2], "control"));
  EXPECT_EQ(static_cast<uint32_t>(ERROR_SERVICE_NOT_ACTIVE), calls[2].result);
  EXPECT_EQ("CloseServiceHandle", calls[3].api);
  EXPECT_EQ("service", Arg(calls[3], "kind"));
  EXPECT_EQ("Rec", Arg(calls[3], "name"));
}

TEST_F(SimwinServices, FaultsMatchTheServiceName) {
  simwin::AddService(Info("KyrSecGuard", SERVICE_FILE_SYSTEM_DRIVER, SERVICE_RUNNING));
  simwin::AddService(Info("Other", SERVICE_KERNEL_DRIVER, SERVICE_RUNNING));
  simwin::AddFault(simwin::FaultSpec{"OpenServiceA", {{"name", "kyrsecguard"}}, kInjected, 1});
  simwin::AddFault(simwin::FaultSpec{"ControlService", {{"name", "KYRSECGUARD"}, {"control", "1"}}, kInjected, 0});

  SetLastError(0);
  EXPECT_EQ(nullptr, Open("KyrSecGuard"));
  EXPECT_EQ(kInjected, GetLastError());
  SC_HANDLE other = Open("Other");
  SC_HANDLE guard = Open("KyrSecGuard");
  ASSERT_NE(nullptr, other);
  ASSERT_NE(nullptr, guard) << "the fault was used up";

  const ControlResult refused = Control(guard, SERVICE_CONTROL_STOP);
  EXPECT_EQ(kInjected, refused.error);
  EXPECT_EQ(0xCCCCCCCCu, refused.status.dwCurrentState) << "an injected failure fills in nothing";
  EXPECT_EQ(static_cast<uint32_t>(SERVICE_RUNNING), simwin::GetService("KyrSecGuard")->state);
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL), Control(guard, SERVICE_CONTROL_INTERROGATE).error);
  EXPECT_EQ(0u, Control(other, SERVICE_CONTROL_STOP).error);

  simwin::AddFault(simwin::FaultSpec{"CreateServiceA", {{"name", "New"}}, kInjected, 1});
  EXPECT_EQ(nullptr, Create("New", SERVICE_KERNEL_DRIVER, "C:\\new.sys"));
  EXPECT_FALSE(simwin::GetService("New").has_value());
  EXPECT_FALSE(simwin::RegKeyExists(ServiceKey("New")));
  CloseServiceHandle(guard);
  CloseServiceHandle(other);
}

}  // namespace
}  // namespace simwintest
