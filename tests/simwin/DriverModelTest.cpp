// The KyrSecGuard driver model: its device while the service runs, DeviceIoControl with every
// control code of SecGuardDriverInterface.h, the configuration and event queue it keeps, and the
// rules of its unload.
#include <cstring>

#include "tests/simwin/ServicesFixture.h"

namespace simwintest {
namespace {

using namespace secguard;

constexpr uint32_t kInjected = 1117;  // ERROR_IO_DEVICE: a code no emulated function makes up
constexpr BYTE kCanary = 0xCC;

class DriverTest : public ServicesTest {
 protected:
  // Installs the driver as the module does and starts it.
  void StartDriver() {
    WriteHostFile("C/Windows/System32/drivers/KyrSecGuard.sys", "MZ");
    SC_HANDLE service = Create(kServiceName, SERVICE_FILE_SYSTEM_DRIVER, "system32\\drivers\\KyrSecGuard.sys");
    ASSERT_NE(nullptr, service);
    simwin::RegisterMinifilterInstance(kServiceName);
    ASSERT_EQ(0u, StartError(service));
    CloseServiceHandle(service);
    ASSERT_TRUE(simwin::Driver().loaded);
  }

  static HANDLE OpenDevice(const char* path = kDevicePath) {
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  }

  struct Io {
    DWORD error;
    DWORD returned;
  };
  static Io Ioctl(HANDLE device, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize) {
    DWORD returned = 0xDEAD;
    SetLastError(0);
    const BOOL ok = DeviceIoControl(device, code, const_cast<void*>(in), inSize, out, outSize, &returned, NULL);
    return Io{ok ? 0 : GetLastError(), returned};
  }
  static DWORD Send(HANDLE device, DWORD code, const void* in = nullptr, DWORD inSize = 0) {
    return Ioctl(device, code, in, inSize, nullptr, 0).error;
  }
  static DWORD SendPath(HANDLE device, DWORD code, const std::u16string& path) {
    const std::u16string withNul = path + u'\0';
    return Send(device, code, withNul.data(), static_cast<DWORD>(withNul.size() * 2));
  }
  static DWORD SendDword(HANDLE device, DWORD code, uint32_t value) { return Send(device, code, &value, 4); }

  static std::vector<uint8_t> Record(uint8_t fill) {
    std::vector<uint8_t> record(kEventRecordSize, fill);
    record[kOffType] = static_cast<uint8_t>(EVENT_OPEN);
    return record;
  }
};

using SimwinDriver = DriverTest;

TEST_F(SimwinDriver, DeviceIsThereOnlyWhileTheServiceRuns) {
  SetLastError(0);
  EXPECT_EQ(INVALID_HANDLE_VALUE, OpenDevice());
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError()) << "no service yet";
  WriteHostFile("C/Windows/System32/drivers/KyrSecGuard.sys", "MZ");
  SC_HANDLE service = Create(kServiceName, SERVICE_FILE_SYSTEM_DRIVER, "system32\\drivers\\KyrSecGuard.sys");
  ASSERT_NE(nullptr, service);
  simwin::RegisterMinifilterInstance(kServiceName);
  SetLastError(0);
  EXPECT_EQ(INVALID_HANDLE_VALUE, OpenDevice());
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError()) << "installed, not started";
  EXPECT_FALSE(simwin::Driver().loaded);

  ASSERT_EQ(0u, StartError(service));
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), StateOf(service)) << "a driver starts at once";
  simwin::ClearCalls();
  HANDLE device = OpenDevice("\\\\?\\kyrsecguard");
  ASSERT_NE(INVALID_HANDLE_VALUE, device) << "either prefix, any case";
  HANDLE second = CreateFileA(kDevicePath, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
  ASSERT_NE(INVALID_HANDLE_VALUE, second);
  EXPECT_EQ(INVALID_HANDLE_VALUE, OpenDevice("\\\\.\\KyrSecGuardX"));
  EXPECT_TRUE(CloseHandle(second));
  EXPECT_TRUE(CloseHandle(device));

  const auto opens = simwin::CallsOf("CreateFileA");
  ASSERT_EQ(3u, opens.size());
  EXPECT_EQ((simwin::CallArgs{{"path", "\\\\.\\KyrSecGuard"},
                              {"access", "2147483648"},
                              {"share", "1"},
                              {"disposition", "3"},
                              {"flags", "1073741824"}}),
            opens[1].args);
  EXPECT_EQ(static_cast<uint32_t>(ERROR_FILE_NOT_FOUND), opens[2].result);
  const auto closes = simwin::CallsOf("CloseHandle");
  ASSERT_EQ(2u, closes.size());
  EXPECT_EQ("device", closes[0].args[1].second);
  CloseServiceHandle(service);
}

// ---------------------------------------------------------------------------------------------
// Buffer sizes of each control code
// ---------------------------------------------------------------------------------------------

struct SizeCase {
  const char* label;
  DWORD code;
  DWORD inSize;
  DWORD outSize;
  bool endsWithNul;  // the input's last UTF-16 unit is NUL (else every byte is 'A')
  DWORD error;
  DWORD returned;
};

class SimwinDriverSizes : public DriverTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SimwinDriverSizes, AreAcceptedOrRefused) {
  const SizeCase& c = GetParam();
  StartDriver();
  simwin::SetDriverQueryValues(0x11223344, 0x55667788, 0x99AABBCC);
  HANDLE device = OpenDevice();
  ASSERT_NE(INVALID_HANDLE_VALUE, device);
  std::vector<BYTE> in(c.inSize + 8, 'A');
  if (c.endsWithNul && c.inSize >= 2) in[c.inSize - 1] = in[c.inSize - 2] = 0;
  std::vector<BYTE> out(c.outSize + 16, kCanary);
  const simwin::DriverState before = simwin::Driver();

  const Io io = Ioctl(device, c.code, c.inSize ? in.data() : nullptr, c.inSize, c.outSize ? out.data() : nullptr,
                      c.outSize);
  EXPECT_EQ(c.error, io.error);
  EXPECT_EQ(c.returned, io.returned);
  for (size_t i = c.returned; i < out.size(); ++i) ASSERT_EQ(kCanary, out[i]) << "written past what it returned, at " << i;
  if (c.error) {
    const simwin::DriverState after = simwin::Driver();
    EXPECT_EQ(before.safePaths, after.safePaths) << "a refused request changes nothing";
    EXPECT_EQ(before.otherPaths, after.otherPaths);
    EXPECT_EQ(before.registryPaths, after.registryPaths);
    EXPECT_EQ(before.unloadAllowed, after.unloadAllowed);
    EXPECT_EQ(before.servicePid, after.servicePid);
  }
  CloseHandle(device);
}

constexpr DWORD kRecord = static_cast<DWORD>(kEventRecordSize);
constexpr DWORD kMaxPath = static_cast<DWORD>(kPathBytes);

INSTANTIATE_TEST_SUITE_P(
    Codes, SimwinDriverSizes,
    ::testing::Values(
        SizeCase{"ProtectFour", IOCTL_SET_PROTECT, 4, 0, false, 0, 0},
        SizeCase{"ProtectFourWithOutput", IOCTL_SET_PROTECT, 4, 8, false, 0, 0},
        SizeCase{"ProtectThree", IOCTL_SET_PROTECT, 3, 0, false, ERROR_INVALID_PARAMETER, 0},
        SizeCase{"ProtectFive", IOCTL_SET_PROTECT, 5, 0, false, ERROR_INVALID_PARAMETER, 0},
        SizeCase{"ProtectNone", IOCTL_SET_PROTECT, 0, 0, false, ERROR_INVALID_PARAMETER, 0},
        SizeCase{"ServiceProtectFour", IOCTL_SET_SERVICE_PROTECT, 4, 0, false, 0, 0},
        SizeCase{"ServiceProtectEight", IOCTL_SET_SERVICE_PROTECT, 8, 0, false, ERROR_INVALID_PARAMETER, 0},
        SizeCase{"WorkModeFour", IOCTL_SET_WORK_MODE, 4, 0, false, 0, 0},
        SizeCase{"WorkModeTwo", IOCTL_SET_WORK_MODE, 2, 0, false, ERROR_INVALID_PARAMETER, 0},
        SizeCase{"PidEight", IOCTL_ADD_SERVICE_PID, 8, 0, false, 0, 0},
        SizeCase{"PidFour", IOCTL_ADD_SERVICE_PID, 4, 0, false, ERROR_INVALID_PARAMETER, 0},
        SizeCase{"PidSixteen", IOCTL_ADD_SERVICE_PID, 16, 0, false, ERROR_INVALID_PARAMETER, 0},
        SizeCase{"SafePathJustNul", IOCTL_ADD_SAFE_PATH, 2, 0, true, 0, 0},
        SizeCase{"SafePathLongest", IOCTL_ADD_SAFE_PATH, kMaxPath, 0, true, 0, 0},
        SizeCase{"SafePathTooLong", IOCTL_ADD_SAFE_PATH, kMaxPath + 2, 0, true, ERROR_INVALID_PARAMETER, 0},
        SizeCase{"SafePathOdd", IOCTL_ADD_SAFE_PATH, 7, 0, true, ERROR_INVALID_PARAMETER, 0},
        SizeCase{"SafePathNoNul", IOCTL_ADD_SAFE_PATH, 8, 0, false, ERROR_INVALID_PARAMETER, 0},
        SizeCase{"SafePathEmpty", IOCTL_ADD_SAFE_PATH, 0, 0, false, ERROR_INVALID_PARAMETER, 0},
        SizeCase{"OtherPathShort", IOCTL_ADD_OTHER_PATH, 4, 0, true, 0, 0},
        SizeCase{"OtherPathNoNul", IOCTL_ADD_OTHER_PATH, 4, 0, false, ERROR_INVALID_PARAMETER, 0},
        SizeCase{"RegistryPathShort", IOCTL_ADD_REGISTRY_PATH, 6, 0, true, 0, 0},
        SizeCase{"RegistryPathTooLong", IOCTL_ADD_REGISTRY_PATH, kMaxPath + 2, 0, true, ERROR_INVALID_PARAMETER, 0},
        SizeCase{"FlagAFour", IOCTL_QUERY_FLAG_A, 0, 4, false, 0, 4},
        SizeCase{"FlagALarger", IOCTL_QUERY_FLAG_A, 0, 64, false, 0, 4},
        SizeCase{"FlagAThree", IOCTL_QUERY_FLAG_A, 0, 3, false, ERROR_INVALID_PARAMETER, 0},
        SizeCase{"FlagBFour", IOCTL_QUERY_FLAG_B, 4, 4, false, 0, 4},
        SizeCase{"FlagBNone", IOCTL_QUERY_FLAG_B, 0, 0, false, ERROR_INVALID_PARAMETER, 0},
        SizeCase{"ValueFour", IOCTL_QUERY_VALUE, 0, 4, false, 0, 4},
        SizeCase{"ValueTwo", IOCTL_QUERY_VALUE, 0, 2, false, ERROR_INVALID_PARAMETER, 0},
        SizeCase{"EventRecord", IOCTL_GET_EVENT, 0, kRecord, false, 0, 0},
        SizeCase{"EventLarger", IOCTL_GET_EVENT, 0, 4096, false, 0, 0},
        SizeCase{"EventOneShort", IOCTL_GET_EVENT, 0, kRecord - 1, false, ERROR_INVALID_PARAMETER, 0},
        SizeCase{"UnloadNone", IOCTL_SET_UNLOAD_ROUTINE, 0, 0, false, 0, 0},
        SizeCase{"UnloadWithInput", IOCTL_SET_UNLOAD_ROUTINE, 4, 0, false, ERROR_INVALID_PARAMETER, 0},
        SizeCase{"UnloadWithOutput", IOCTL_SET_UNLOAD_ROUTINE, 0, 4, false, ERROR_INVALID_PARAMETER, 0},
        SizeCase{"NotifyNone", IOCTL_NOTIFY, 0, 0, false, 0, 0},
        SizeCase{"NotifyWithInput", IOCTL_NOTIFY, 1, 0, false, ERROR_INVALID_PARAMETER, 0},
        SizeCase{"FunctionZero", ControlCode(0), 4, 4, false, ERROR_INVALID_FUNCTION, 0},
        SizeCase{"FunctionFive", ControlCode(5), 0, 0, false, ERROR_INVALID_FUNCTION, 0},
        SizeCase{"OtherAccessBits", IOCTL_SET_PROTECT | 0xC000, 4, 0, false, ERROR_INVALID_FUNCTION, 0}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// What the driver keeps
// ---------------------------------------------------------------------------------------------

TEST_F(SimwinDriver, ConfigurationIsKeptInTheOrderReceived) {
  StartDriver();
  HANDLE device = OpenDevice();
  ASSERT_NE(INVALID_HANDLE_VALUE, device);
  EXPECT_EQ(0u, SendDword(device, IOCTL_SET_PROTECT, 1));
  EXPECT_EQ(0u, SendDword(device, IOCTL_SET_SERVICE_PROTECT, 1));
  EXPECT_EQ(0u, SendDword(device, IOCTL_SET_WORK_MODE, 0xFFFFFFFE));
  const int64_t pid = 0x123456789AB;
  EXPECT_EQ(0u, Send(device, IOCTL_ADD_SERVICE_PID, &pid, 8));
  for (const char16_t* path : {u"C:\\Program Files\\Orvel", u"\\Device\\HarddiskVolume3\\Program Files\\Orvel",
                               u"c:\\program files\\orvel"}) {
    EXPECT_EQ(0u, SendPath(device, IOCTL_ADD_SAFE_PATH, path));
  }
  EXPECT_EQ(0u, SendPath(device, IOCTL_ADD_OTHER_PATH, u"C:\\ProgramData\\Orvel"));
  EXPECT_EQ(0u, SendPath(device, IOCTL_ADD_REGISTRY_PATH, u"\\REGISTRY\\MACHINE\\SYSTEM\\B"));
  EXPECT_EQ(0u, SendPath(device, IOCTL_ADD_REGISTRY_PATH, u"\\REGISTRY\\MACHINE\\SYSTEM\\A"));
  // The driver reads a path up to its first NUL.
  const char16_t inner[] = u"C:\\x\0tail";
  EXPECT_EQ(0u, Send(device, IOCTL_ADD_OTHER_PATH, inner, sizeof(inner)));

  simwin::DriverState s = simwin::Driver();
  EXPECT_TRUE(s.protect);
  EXPECT_TRUE(s.serviceProtect);
  EXPECT_EQ(-2, s.workMode);
  EXPECT_EQ(pid, s.servicePid);
  EXPECT_EQ((std::vector<std::u16string>{u"C:\\Program Files\\Orvel", u"\\Device\\HarddiskVolume3\\Program Files\\Orvel",
                                         u"c:\\program files\\orvel"}),
            s.safePaths);
  EXPECT_EQ((std::vector<std::u16string>{u"C:\\ProgramData\\Orvel", u"C:\\x"}), s.otherPaths);
  EXPECT_EQ((std::vector<std::u16string>{u"\\REGISTRY\\MACHINE\\SYSTEM\\B", u"\\REGISTRY\\MACHINE\\SYSTEM\\A"}),
            s.registryPaths);
  EXPECT_FALSE(s.unloadAllowed);

  EXPECT_EQ(0u, SendDword(device, IOCTL_SET_PROTECT, 0));
  EXPECT_EQ(0u, SendDword(device, IOCTL_SET_SERVICE_PROTECT, 0));
  EXPECT_EQ(0u, Send(device, IOCTL_NOTIFY));
  s = simwin::Driver();
  EXPECT_FALSE(s.protect);
  EXPECT_FALSE(s.serviceProtect);
  EXPECT_EQ(3u, s.safePaths.size()) << "switching protection leaves the paths alone";
  CloseHandle(device);
}

TEST_F(SimwinDriver, QueriesAnswerTheValuesSetAcrossLoads) {
  simwin::SetDriverQueryValues(1, 0, 0xA1B2C3D4);
  StartDriver();
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load);
    HANDLE device = OpenDevice();
    ASSERT_NE(INVALID_HANDLE_VALUE, device);
    const struct {
      DWORD code;
      std::vector<BYTE> answer;
    } queries[] = {{IOCTL_QUERY_FLAG_A, {1, 0, 0, 0}},
                   {IOCTL_QUERY_FLAG_B, {0, 0, 0, 0}},
                   {IOCTL_QUERY_VALUE, {0xD4, 0xC3, 0xB2, 0xA1}}};
    for (const auto& q : queries) {
      std::vector<BYTE> out(8, kCanary);
      const Io io = Ioctl(device, q.code, nullptr, 0, out.data(), 8);
      EXPECT_EQ(0u, io.error);
      EXPECT_EQ(4u, io.returned);
      EXPECT_EQ(q.answer, std::vector<BYTE>(out.begin(), out.begin() + 4)) << q.code;
    }
    ASSERT_EQ(0u, Send(device, IOCTL_SET_UNLOAD_ROUTINE));
    CloseHandle(device);
    // Stop and start again.
    SC_HANDLE service = Open(kServiceName);
    ASSERT_EQ(0u, Control(service, SERVICE_CONTROL_STOP).error);
    ASSERT_EQ(0u, StartError(service));
    CloseServiceHandle(service);
  }
}

TEST_F(SimwinDriver, EventsComeOutOnePerCallInOrder) {
  EXPECT_FALSE(simwin::QueueDriverEvent(Record(1))) << "no driver to queue on";
  StartDriver();
  EXPECT_FALSE(simwin::QueueDriverEvent(std::vector<uint8_t>(kEventRecordSize - 1, 0)));
  EXPECT_FALSE(simwin::QueueDriverEvent(std::vector<uint8_t>(kEventRecordSize + 1, 0)));
  for (uint8_t fill : {0x10, 0x20, 0x30}) ASSERT_TRUE(simwin::QueueDriverEvent(Record(fill)));
  EXPECT_EQ(3u, simwin::Driver().queued);

  HANDLE device = OpenDevice();
  ASSERT_NE(INVALID_HANDLE_VALUE, device);
  for (uint8_t fill : {0x10, 0x20, 0x30}) {
    std::vector<BYTE> out(kEventRecordSize + 16, kCanary);
    const Io io = Ioctl(device, IOCTL_GET_EVENT, nullptr, 0, out.data(), kRecord + 16);
    ASSERT_EQ(0u, io.error);
    EXPECT_EQ(kRecord, io.returned);
    EXPECT_EQ(Record(fill), std::vector<uint8_t>(out.begin(), out.begin() + kEventRecordSize));
    EXPECT_EQ(kCanary, out[kEventRecordSize]);
  }
  EXPECT_EQ(0u, simwin::Driver().queued);
  for (int empty = 0; empty < 2; ++empty) {
    std::vector<BYTE> out(kEventRecordSize, kCanary);
    const Io io = Ioctl(device, IOCTL_GET_EVENT, nullptr, 0, out.data(), kRecord);
    EXPECT_EQ(0u, io.error) << "an empty queue is no error";
    EXPECT_EQ(0u, io.returned);
    EXPECT_EQ(std::vector<BYTE>(kEventRecordSize, kCanary), out);
  }
  CloseHandle(device);
}

// ---------------------------------------------------------------------------------------------
// Unload
// ---------------------------------------------------------------------------------------------

TEST_F(SimwinDriver, StopIsRefusedUntilTheUnloadRoutineIsSet) {
  StartDriver();
  SC_HANDLE service = Open(kServiceName);
  EXPECT_EQ(0u, Query(service).dwControlsAccepted) << "not stoppable yet";
  const ControlResult refused = Control(service, SERVICE_CONTROL_STOP);
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL), refused.error);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), refused.status.dwCurrentState);
  EXPECT_TRUE(simwin::Driver().loaded);

  HANDLE device = OpenDevice();
  ASSERT_EQ(0u, SendPath(device, IOCTL_ADD_SAFE_PATH, u"C:\\Safe"));
  ASSERT_EQ(0u, Send(device, IOCTL_SET_UNLOAD_ROUTINE));
  ASSERT_TRUE(simwin::QueueDriverEvent(Record(7)));
  CloseHandle(device);
  EXPECT_TRUE(simwin::Driver().unloadAllowed);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_ACCEPT_STOP), Query(service).dwControlsAccepted);

  const ControlResult stop = Control(service, SERVICE_CONTROL_STOP);
  EXPECT_EQ(0u, stop.error);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), stop.status.dwCurrentState) << "no handle holds it";
  const simwin::DriverState gone = simwin::Driver();
  EXPECT_FALSE(gone.loaded);
  EXPECT_TRUE(gone.safePaths.empty());
  EXPECT_EQ(0u, gone.queued);
  EXPECT_FALSE(gone.unloadAllowed);
  SetLastError(0);
  EXPECT_EQ(INVALID_HANDLE_VALUE, OpenDevice());
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());

  // A new load has to ask again.
  ASSERT_EQ(0u, StartError(service));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL), Control(service, SERVICE_CONTROL_STOP).error);
  CloseServiceHandle(service);
}

struct HeldStopCase {
  const char* label;
  int polls;  // stopPendingPolls
};

class SimwinDriverHeldStop : public DriverTest, public ::testing::WithParamInterface<HeldStopCase> {};

TEST_P(SimwinDriverHeldStop, WaitsForTheLastDeviceHandle) {
  const int polls = GetParam().polls;
  simwin::SetServiceBehaviour(kServiceName, simwin::ServiceBehaviour{polls, false, false, 0});
  StartDriver();
  HANDLE first = OpenDevice();
  HANDLE second = OpenDevice();
  ASSERT_NE(INVALID_HANDLE_VALUE, second);
  ASSERT_EQ(0u, Send(first, IOCTL_SET_UNLOAD_ROUTINE));
  SC_HANDLE service = Open(kServiceName);

  const ControlResult stop = Control(service, SERVICE_CONTROL_STOP);
  ASSERT_EQ(0u, stop.error);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOP_PENDING), stop.status.dwCurrentState);
  for (int i = 0; i < polls + 3; ++i) EXPECT_EQ(static_cast<DWORD>(SERVICE_STOP_PENDING), StateOf(service)) << i;
  SetLastError(0);
  EXPECT_EQ(INVALID_HANDLE_VALUE, OpenDevice()) << "no new opens while the unload waits";
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_EQ(0u, SendDword(second, IOCTL_SET_PROTECT, 1)) << "the open handles still reach the driver";
  EXPECT_TRUE(simwin::Driver().loaded);

  CloseHandle(first);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOP_PENDING), StateOf(service));
  CloseHandle(second);
  EXPECT_FALSE(simwin::Driver().loaded) << "the last close lets it go";
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), StateOf(service));
  CloseServiceHandle(service);
}

INSTANTIATE_TEST_SUITE_P(Polls, SimwinDriverHeldStop,
                         ::testing::Values(HeldStopCase{"NoPolls", 0}, HeldStopCase{"PollsUsedUpMeanwhile", 2}),
                         [](const ::testing::TestParamInfo<HeldStopCase>& info) { return std::string(info.param.label); });

TEST_F(SimwinDriver, PollsLeftAfterTheLastCloseStillCount) {
  simwin::SetServiceBehaviour(kServiceName, simwin::ServiceBehaviour{2, false, false, 0});
  StartDriver();
  HANDLE device = OpenDevice();
  ASSERT_EQ(0u, Send(device, IOCTL_SET_UNLOAD_ROUTINE));
  SC_HANDLE service = Open(kServiceName);
  ASSERT_EQ(0u, Control(service, SERVICE_CONTROL_STOP).error);
  CloseHandle(device);
  EXPECT_TRUE(simwin::Driver().loaded);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOP_PENDING), StateOf(service));
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOP_PENDING), StateOf(service));
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), StateOf(service));
  EXPECT_FALSE(simwin::Driver().loaded);
  CloseServiceHandle(service);
}

TEST_F(SimwinDriver, RebootUnloadsWithHandlesOpenAndTheirHandlesAreDead) {
  StartDriver();
  HANDLE old = OpenDevice();
  ASSERT_EQ(0u, SendDword(old, IOCTL_SET_PROTECT, 1));
  ASSERT_TRUE(simwin::QueueDriverEvent(Record(1)));

  simwin::StopAllServices();
  EXPECT_FALSE(simwin::Driver().loaded);
  EXPECT_EQ(0u, simwin::Driver().queued);
  EXPECT_FALSE(simwin::Driver().protect);
  EXPECT_EQ(static_cast<uint32_t>(SERVICE_STOPPED), simwin::GetService(kServiceName)->state);
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), SendDword(old, IOCTL_SET_PROTECT, 1));

  // A handle from the earlier load never reaches the next one, nor holds up its stop.
  simwin::SetServiceState(kServiceName, SERVICE_RUNNING);
  EXPECT_TRUE(simwin::Driver().loaded);
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), SendDword(old, IOCTL_SET_PROTECT, 1));
  HANDLE fresh = OpenDevice();
  ASSERT_EQ(0u, Send(fresh, IOCTL_SET_UNLOAD_ROUTINE));
  CloseHandle(fresh);
  SC_HANDLE service = Open(kServiceName);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), Control(service, SERVICE_CONTROL_STOP).status.dwCurrentState);
  CloseServiceHandle(service);
  EXPECT_TRUE(CloseHandle(old)) << "the dead handle still closes";
}

TEST_F(SimwinDriver, ControlSideLoadsAndUnloads) {
  simwin::ServiceInfo info = Info(kServiceName, SERVICE_FILE_SYSTEM_DRIVER, SERVICE_RUNNING);
  simwin::AddService(info);
  EXPECT_TRUE(simwin::Driver().loaded);
  HANDLE device = OpenDevice();
  ASSERT_NE(INVALID_HANDLE_VALUE, device);
  simwin::SetServiceState("kyrsecguard", SERVICE_STOPPED);
  EXPECT_FALSE(simwin::Driver().loaded) << "a forced stop waits for nobody";
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), Send(device, IOCTL_NOTIFY));
  CloseHandle(device);
  info.state = SERVICE_STOPPED;
  simwin::AddService(info);
  EXPECT_FALSE(simwin::Driver().loaded);
  simwin::SetServiceState(kServiceName, SERVICE_RUNNING);
  EXPECT_TRUE(simwin::Driver().loaded);
}

// ---------------------------------------------------------------------------------------------
// Handles and faults
// ---------------------------------------------------------------------------------------------

TEST_F(SimwinDriver, OnlyADeviceHandleReachesTheDriver) {
  StartDriver();
  HANDLE file = CreateFileA("C:\\plain.txt", GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
  HKEY key = NULL;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, "K", 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL));
  HANDLE closed = OpenDevice();
  CloseHandle(closed);
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FUNCTION), Send(file, IOCTL_NOTIFY)) << "a file knows no such code";
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), Send(reinterpret_cast<HANDLE>(key), IOCTL_NOTIFY));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), Send(closed, IOCTL_NOTIFY));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), Send(NULL, IOCTL_NOTIFY));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), Send(reinterpret_cast<HANDLE>(Manager()), IOCTL_NOTIFY));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), Send(INVALID_HANDLE_VALUE, IOCTL_NOTIFY));
  RegCloseKey(key);
  CloseHandle(file);

  HANDLE device = OpenDevice();
  SetLastError(0);
  EXPECT_FALSE(DeviceIoControl(device, IOCTL_NOTIFY, NULL, 0, NULL, 0, NULL, NULL));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOACCESS), GetLastError()) << "the count must go somewhere";
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOACCESS), Send(device, IOCTL_SET_PROTECT, nullptr, 4));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOACCESS), Ioctl(device, IOCTL_QUERY_VALUE, nullptr, 0, nullptr, 4).error);
  CloseHandle(device);
}

TEST_F(SimwinDriver, FaultsMatchTheControlCode) {
  StartDriver();
  HANDLE device = OpenDevice();
  ASSERT_TRUE(simwin::QueueDriverEvent(Record(9)));
  simwin::AddFault(simwin::FaultSpec{"DeviceIoControl", {{"ioctl", std::to_string(IOCTL_GET_EVENT)}}, kInjected, 1});
  simwin::ClearCalls();

  std::vector<BYTE> out(kEventRecordSize, kCanary);
  const Io failed = Ioctl(device, IOCTL_GET_EVENT, nullptr, 0, out.data(), kRecord);
  EXPECT_EQ(kInjected, failed.error);
  EXPECT_EQ(0u, failed.returned);
  EXPECT_EQ(1u, simwin::Driver().queued) << "the event was not taken";
  EXPECT_EQ(0u, SendDword(device, IOCTL_SET_PROTECT, 1)) << "other codes are not hit";
  const Io taken = Ioctl(device, IOCTL_GET_EVENT, nullptr, 0, out.data(), kRecord);
  EXPECT_EQ(0u, taken.error);
  EXPECT_EQ(kRecord, taken.returned);

  const auto calls = simwin::CallsOf("DeviceIoControl");
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ("2228264", calls[0].args[1].second);  // IOCTL_GET_EVENT
  EXPECT_EQ((simwin::CallArgs{{"handle", calls[1].args[0].second}, {"ioctl", "2228232"}, {"inSize", "4"},
                              {"outSize", "0"}, {"overlapped", "0"}}),
            calls[1].args);
  EXPECT_EQ(kInjected, calls[0].result);
  EXPECT_EQ(0u, calls[2].result);
  CloseHandle(device);
}

// ---------------------------------------------------------------------------------------------
// Overlapped requests
// ---------------------------------------------------------------------------------------------

class SimwinDriverOverlapped : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    StartDriver();
    device_ = CreateFileA(kDevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                          OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, device_);
    event_ = CreateEventA(NULL, TRUE, FALSE, NULL);
    ASSERT_NE(nullptr, event_);
    std::memset(&overlapped_, 0, sizeof overlapped_);
    overlapped_.hEvent = event_;
  }
  void TearDown() override {
    if (event_) CloseHandle(event_);
    if (device_ != INVALID_HANDLE_VALUE) CloseHandle(device_);
    DriverTest::TearDown();
  }
  // The event's state, without waiting.
  bool Signalled() const { return WaitForSingleObject(event_, 0) == WAIT_OBJECT_0; }

  HANDLE device_ = INVALID_HANDLE_VALUE;
  HANDLE event_ = NULL;
  OVERLAPPED overlapped_;
};

TEST_F(SimwinDriverOverlapped, WithoutAnOverlappedTheRequestIsRefused) {
  uint32_t on = 1;
  DWORD returned = 0xDEAD;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeviceIoControl(device_, IOCTL_SET_PROTECT, &on, 4, NULL, 0, &returned, NULL));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_EQ(0u, returned);
  EXPECT_FALSE(simwin::Driver().protect) << "the driver never saw it";

  // The same request with its OVERLAPPED goes through and completes at once.
  EXPECT_TRUE(DeviceIoControl(device_, IOCTL_SET_PROTECT, &on, 4, NULL, 0, &returned, &overlapped_));
  EXPECT_TRUE(simwin::Driver().protect);
  EXPECT_TRUE(Signalled());
  DWORD bytes = 0xDEAD;
  EXPECT_TRUE(GetOverlappedResult(device_, &overlapped_, &bytes, FALSE));
  EXPECT_EQ(0u, bytes);
}

TEST_F(SimwinDriverOverlapped, PendedRequestCompletesWhenWaitedFor) {
  ASSERT_TRUE(simwin::QueueDriverEvent(Record(7)));
  simwin::PendDriverRequests(1);
  std::vector<BYTE> out(kEventRecordSize, kCanary);
  DWORD returned = 0xDEAD;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeviceIoControl(device_, IOCTL_GET_EVENT, NULL, 0, out.data(), kRecord, &returned, &overlapped_));
  EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
  EXPECT_EQ(1u, simwin::PendingRequests());
  EXPECT_FALSE(Signalled());
  EXPECT_EQ(kCanary, out[0]) << "the buffer is filled at completion";

  DWORD bytes = 0xDEAD;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(GetOverlappedResult(device_, &overlapped_, &bytes, FALSE));
  EXPECT_EQ(static_cast<DWORD>(ERROR_IO_INCOMPLETE), GetLastError());

  EXPECT_TRUE(GetOverlappedResult(device_, &overlapped_, &bytes, TRUE));
  EXPECT_EQ(kRecord, bytes);
  EXPECT_EQ(Record(7), std::vector<uint8_t>(out.begin(), out.end()));
  EXPECT_TRUE(Signalled());
  EXPECT_EQ(0u, simwin::PendingRequests());

  // Only the requests asked for pend: the next one completes at once.
  uint32_t on = 1;
  EXPECT_TRUE(DeviceIoControl(device_, IOCTL_SET_PROTECT, &on, 4, NULL, 0, NULL, &overlapped_));
}

TEST_F(SimwinDriverOverlapped, PendedFailureGivesItsErrorAtCompletion) {
  simwin::PendDriverRequests(1);
  uint32_t wrongSize = 1;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeviceIoControl(device_, IOCTL_SET_PROTECT, &wrongSize, 2, NULL, 0, NULL, &overlapped_));
  EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
  // A wait on the event completes it as well.
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(event_, INFINITE));
  DWORD bytes = 0xDEAD;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(GetOverlappedResult(device_, &overlapped_, &bytes, TRUE));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_EQ(0u, bytes);
}

// An event closed while a request still waits to set it is not the next event made: that one
// stays clear when the old request completes.
TEST_F(SimwinDriverOverlapped, AnEventClosedUnderAPendingRequestIsNotHandedOutAgain) {
  simwin::PendDriverRequests(1);
  uint32_t on = 1;
  EXPECT_FALSE(DeviceIoControl(device_, IOCTL_SET_PROTECT, &on, 4, NULL, 0, NULL, &overlapped_));
  ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
  EXPECT_TRUE(CloseHandle(event_));
  event_ = CreateEventA(NULL, TRUE, FALSE, NULL);
  ASSERT_NE(nullptr, event_);

  DWORD bytes = 0xDEAD;
  EXPECT_TRUE(GetOverlappedResult(device_, &overlapped_, &bytes, TRUE));
  EXPECT_TRUE(simwin::Driver().protect);
  EXPECT_FALSE(Signalled()) << "the completion set the closed event, not this one";
}

TEST_F(SimwinDriverOverlapped, ClosingTheHandleDropsItsPendingRequest) {
  simwin::PendDriverRequests(1);
  EXPECT_FALSE(DeviceIoControl(device_, IOCTL_NOTIFY, NULL, 0, NULL, 0, NULL, &overlapped_));
  EXPECT_EQ(1u, simwin::PendingRequests());
  EXPECT_TRUE(CloseHandle(device_));
  device_ = INVALID_HANDLE_VALUE;
  EXPECT_EQ(0u, simwin::PendingRequests());
}

TEST_F(SimwinDriver, FaultOnTheStartLoadsNothing) {
  WriteHostFile("C/Windows/System32/drivers/KyrSecGuard.sys", "MZ");
  SC_HANDLE service = Create(kServiceName, SERVICE_FILE_SYSTEM_DRIVER, "system32\\drivers\\KyrSecGuard.sys");
  SC_HANDLE other = CreateStartableDriver("Other");
  simwin::AddFault(simwin::FaultSpec{"StartServiceW", {{"name", "kyrsecguard"}}, kInjected, 0});
  EXPECT_EQ(kInjected, StartError(service));
  EXPECT_FALSE(simwin::Driver().loaded);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), StateOf(service));
  EXPECT_EQ(0u, StartError(other));
  CloseServiceHandle(other);
  CloseServiceHandle(service);
}

}  // namespace
}  // namespace simwintest
