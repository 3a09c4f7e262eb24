// Devices: the KyrSecGuard driver model, the device it creates once its service runs, and
// DeviceIoControl on device handles.
#include "platform/simwin/Devices.h"

#include <cstring>

#include "host/Clock.h"
#include "platform/SecGuardDriverInterface.h"
#include "platform/simwin/Overlapped.h"
#include "platform/simwin/ServicesState.h"

namespace simwin {
namespace detail {
namespace {

DriverModel& Model(Machine& m) { return m.services->driver; }
const DriverModel& Model(const Machine& m) { return m.services->driver; }

// A fresh driver: nothing configured and nothing queued. The answers to the query codes are
// the test's description of the driver and survive loads.
void ResetDriver(DriverModel& d, bool loaded) {
  DriverState fresh;
  fresh.flagA = d.state.flagA;
  fresh.flagB = d.state.flagB;
  fresh.value = d.state.value;
  fresh.loaded = loaded;
  d.state = fresh;
  d.queue.clear();
  d.unloadPending = false;
}

// The name after "\\.\" (or "\\?\"), which is how Win32 reaches a device's symbolic link.
std::string DeviceName(const std::string& path) { return path.size() > 4 ? path.substr(4) : ""; }

// How a control code uses its buffers.
enum class Shape { kIn4, kIn8, kPath, kOut4, kEvent, kNone };

bool ShapeOf(DWORD code, Shape* shape) {
  using namespace secguard;
  static const struct {
    uint32_t code;
    Shape shape;
  } kCodes[] = {
      {IOCTL_SET_PROTECT, Shape::kIn4},        {IOCTL_SET_SERVICE_PROTECT, Shape::kIn4},
      {IOCTL_SET_WORK_MODE, Shape::kIn4},      {IOCTL_ADD_SERVICE_PID, Shape::kIn8},
      {IOCTL_ADD_SAFE_PATH, Shape::kPath},     {IOCTL_ADD_OTHER_PATH, Shape::kPath},
      {IOCTL_ADD_REGISTRY_PATH, Shape::kPath}, {IOCTL_QUERY_FLAG_A, Shape::kOut4},
      {IOCTL_QUERY_FLAG_B, Shape::kOut4},      {IOCTL_QUERY_VALUE, Shape::kOut4},
      {IOCTL_GET_EVENT, Shape::kEvent},        {IOCTL_SET_UNLOAD_ROUTINE, Shape::kNone},
      {IOCTL_NOTIFY, Shape::kNone},
  };
  for (const auto& entry : kCodes) {
    if (entry.code == code) {
      *shape = entry.shape;
      return true;
    }
  }
  return false;
}

bool SizesFit(Shape shape, const BYTE* in, DWORD inSize, DWORD outSize) {
  switch (shape) {
    case Shape::kIn4: return inSize == 4;
    case Shape::kIn8: return inSize == 8;
    case Shape::kPath: {
      if (inSize < 2 || inSize > secguard::kPathBytes || inSize % 2) return false;
      return in[inSize - 2] == 0 && in[inSize - 1] == 0;
    }
    case Shape::kOut4: return outSize >= 4;
    case Shape::kEvent: return outSize >= secguard::kEventRecordSize;
    case Shape::kNone: return inSize == 0 && outSize == 0;
  }
  return false;
}

// The string of a path code, up to its first NUL as the driver reads it.
std::u16string PathOf(const BYTE* in, DWORD inSize) {
  std::u16string text(inSize / 2, u'\0');
  std::memcpy(&text[0], in, inSize);
  return text.substr(0, text.find(u'\0'));
}

uint32_t ReadU32(const BYTE* in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
         static_cast<uint32_t>(in[3]) << 24;
}

void WriteU32(BYTE* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<BYTE>(v >> (8 * i));
}

// Runs one control on the loaded driver; returns the error and sets *returned.
SG_TURN DWORD Control(DriverModel& d, DWORD code, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize, DWORD* returned) {
  using namespace secguard;
  *returned = 0;
  Shape shape;
  if (!ShapeOf(code, &shape)) return ERROR_INVALID_FUNCTION;
  if (!SizesFit(shape, in, inSize, outSize)) return ERROR_INVALID_PARAMETER;
  DriverState& s = d.state;
  switch (code) {
    case IOCTL_SET_PROTECT: s.protect = ReadU32(in) != 0; break;
    case IOCTL_SET_SERVICE_PROTECT: s.serviceProtect = ReadU32(in) != 0; break;
    case IOCTL_SET_WORK_MODE: s.workMode = static_cast<int32_t>(ReadU32(in)); break;
    case IOCTL_ADD_SERVICE_PID: {
      const uint64_t pid = ReadU32(in) | static_cast<uint64_t>(ReadU32(in + 4)) << 32;
      s.servicePid = static_cast<int64_t>(pid);
      break;
    }
    case IOCTL_ADD_SAFE_PATH: s.safePaths.push_back(PathOf(in, inSize)); break;
    case IOCTL_ADD_OTHER_PATH: s.otherPaths.push_back(PathOf(in, inSize)); break;
    case IOCTL_ADD_REGISTRY_PATH: s.registryPaths.push_back(PathOf(in, inSize)); break;
    case IOCTL_QUERY_FLAG_A:
    case IOCTL_QUERY_FLAG_B:
    case IOCTL_QUERY_VALUE:
      WriteU32(out, code == IOCTL_QUERY_FLAG_A ? s.flagA : code == IOCTL_QUERY_FLAG_B ? s.flagB : s.value);
      *returned = 4;
      break;
    case IOCTL_GET_EVENT:
      // An empty queue is no error: the answer is just empty.
      if (!d.queue.empty()) {
        std::memcpy(out, d.queue.front().data(), kEventRecordSize);
        d.queue.pop_front();
        s.queued = d.queue.size();
        *returned = kEventRecordSize;
      }
      break;
    case IOCTL_SET_UNLOAD_ROUTINE: s.unloadAllowed = true; break;
    default: break;  // IOCTL_NOTIFY: nothing to keep
  }
  return 0;
}

}  // namespace

bool IsDriverModelService(const std::string& name) { return EqualNoCase(name, secguard::kServiceName); }

void LoadDriver(Machine& m) {
  ResetDriver(Model(m), true);
  ++Model(m).generation;
}

void UnloadDriver(Machine& m) { ResetDriver(Model(m), false); }

size_t OpenDeviceHandles(const Machine& m) {
  const DriverModel& d = Model(m);
  if (!d.state.loaded) return 0;
  size_t count = 0;
  for (const auto& [value, object] : m.handles) {
    const auto* device = HandleAs<DeviceHandle>(object.get());
    if (device && device->generation == d.generation) ++count;
  }
  return count;
}

void DeviceHandle::OnClose(Machine& m) {
  DropPendingOfClosedHandles(m);
  const DriverModel& d = Model(m);
  if (d.state.loaded && generation == d.generation && OpenDeviceHandles(m) == 0) DeviceHandlesClosed(m);
}

uintptr_t OpenDevice(Machine& m, const std::string& path, DWORD access, DWORD share, DWORD flags, DWORD* error) {
  (void)access;
  (void)share;
  const DriverModel& d = Model(m);
  // While its unload is pending the device takes no new opens (STATUS_NO_SUCH_DEVICE).
  if (!d.state.loaded || d.unloadPending || !EqualNoCase(DeviceName(path), secguard::kServiceName)) {
    *error = ERROR_FILE_NOT_FOUND;
    return 0;
  }
  auto handle = std::make_unique<DeviceHandle>();
  handle->generation = d.generation;
  handle->overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
  return AddHandle(m, std::move(handle));
}

}  // namespace detail

using detail::Locked;

DriverState Driver() {
  Locked m;
  return m->services->driver.state;
}

void SetDriverQueryValues(uint32_t flagA, uint32_t flagB, uint32_t value) {
  Locked m;
  DriverState& s = m->services->driver.state;
  s.flagA = flagA;
  s.flagB = flagB;
  s.value = value;
}

void PendDriverRequests(int count) {
  Locked m;
  m->services->driver.pendNext = count;
}

size_t PendingRequests() {
  Locked m;
  return m->pendingIo.size();
}

bool QueueDriverEvent(const std::vector<uint8_t>& record) {
  Locked m;
  detail::DriverModel& d = m->services->driver;
  if (!d.state.loaded || record.size() != secguard::kEventRecordSize) return false;
  d.queue.push_back(record);
  d.state.queued = d.queue.size();
  return true;
}

}  // namespace simwin

SIMWIN_API SG_TURN BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                                       LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                                       LPOVERLAPPED lpOverlapped) {
  static const char kApi[] = "DeviceIoControl";
  namespace d = simwin::detail;
  using d::Num;
  DWORD returned = 0;
  DWORD error = 0;
  bool pending = false;
  std::shared_ptr<qvt::CClockEvent> event;
  if (auto fault = simwin::EnterCall(kApi, [&] {
        return simwin::CallArgs{{"handle", d::HandleText(hDevice)},
                                {"ioctl", Num(dwIoControlCode)},
                                {"inSize", Num(nInBufferSize)},
                                {"outSize", Num(nOutBufferSize)},
                                {"overlapped", Num(lpOverlapped ? 1 : 0)}};
      })) {
    error = *fault;
  } else if (!lpBytesReturned && !lpOverlapped) {
    // Without an OVERLAPPED the count has to go somewhere.
    error = ERROR_NOACCESS;
  } else {
    d::Locked m;
    auto it = m->handles.find(reinterpret_cast<uintptr_t>(hDevice));
    auto* device = it == m->handles.end() ? nullptr : d::HandleAs<d::DeviceHandle>(it->second.get());
    d::DriverModel& model = m->services->driver;
    if (!device) {
      // A file's own file system knows none of these codes; anything else is no file handle.
      const bool file = it != m->handles.end() && d::HandleAs<d::FileHandle>(it->second.get());
      error = file ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE;
    } else if (device->overlapped && !lpOverlapped) {
      // Win32 requires an OVERLAPPED on a handle opened for overlapped I/O; Windows does not
      // check it here and the call can then report a pended request as done. simwin refuses
      // it so that the mistake shows at once, not only once a driver pends, and answers as
      // Windows does where it checks: a read or write on such a handle without the offset
      // only an OVERLAPPED carries fails with STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER.
      error = ERROR_INVALID_PARAMETER;
    } else if (!model.state.loaded || device->generation != model.generation) {
      // The device this handle was opened on went with its driver.
      error = ERROR_INVALID_HANDLE;
    } else if ((nInBufferSize && !lpInBuffer) || (nOutBufferSize && !lpOutBuffer)) {
      error = ERROR_NOACCESS;
    } else if (device->overlapped && model.pendNext > 0) {
      // Carried out now, handed back at completion.
      --model.pendNext;
      d::PendingIo p;
      p.handle = reinterpret_cast<uintptr_t>(hDevice);
      p.out = static_cast<BYTE*>(lpOutBuffer);
      p.data.assign(nOutBufferSize, 0);
      if (lpOutBuffer) std::memcpy(p.data.data(), lpOutBuffer, nOutBufferSize);
      p.error = d::Control(model, dwIoControlCode, static_cast<const BYTE*>(lpInBuffer), nInBufferSize,
                           p.data.data(), nOutBufferSize, &p.bytes);
      if (p.error) p.bytes = 0;
      p.event = d::OverlappedEvent(*m, lpOverlapped);
      event = p.event;
      d::AddPending(*m, lpOverlapped, std::move(p));
      pending = true;
      error = ERROR_IO_PENDING;
    } else {
      error = d::Control(model, dwIoControlCode, static_cast<const BYTE*>(lpInBuffer), nInBufferSize,
                         static_cast<BYTE*>(lpOutBuffer), nOutBufferSize, &returned);
      if (lpOverlapped) {
        d::WriteCompletion(lpOverlapped, error, error ? 0 : returned);
        event = d::OverlappedEvent(*m, lpOverlapped);
      }
    }
  }
  // The request's event is reset when it starts and set when it completes. A request done at
  // once is only set: a reset just before the set leaves the event and its waiters as the set
  // alone does.
  if (event) {
    if (pending) {
      event->Reset();
    } else {
      event->Set();
    }
  }
  if (lpBytesReturned) *lpBytesReturned = error ? 0 : returned;
  simwin::FinishCall(kApi, error);
  if (error) SetLastError(error);
  return error == 0;
}
