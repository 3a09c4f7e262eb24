// Processes through Toolhelp and the process API; programs started with CreateProcess.
#include "host/ProcessUtil.h"

// <windows.h> first: the other system headers build on it.
#include "platform/win32.h"

#include <tlhelp32.h>
#include <winternl.h>

#include <atomic>

#include "host/StringUtil.h"
#include "host/ToolUtil.h"
#include "host/ref/util/HostPlatform.h"
#include "host/ref/util/UtilControl.h"
#include "host/ref/win32/Win32Host.h"

namespace qvtref {

namespace {

constexpr uint32_t kErrorTimeout = 1460;  // ERROR_TIMEOUT

// Starts `path` with `args`; its standard output and error go to `output` when given.
bool CreateProgram(const std::string& path, const std::vector<std::string>& args,
                   const std::string& workDir, HANDLE output, PROCESS_INFORMATION& pi) {
  std::string line = CommandLine(path, args);
  std::vector<char> mutableLine(line.begin(), line.end());
  mutableLine.push_back('\0');
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  if (output != NULL) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = output;
    si.hStdError = output;
  }
  return CreateProcessA(path.c_str(), mutableLine.data(), NULL, NULL, output != NULL ? TRUE : FALSE,
                        CREATE_NO_WINDOW, NULL, workDir.empty() ? NULL : workDir.c_str(), &si,
                        &pi) != FALSE;
}

}  // namespace

std::string CommandLine(const std::string& path, const std::vector<std::string>& args) {
  std::string line = "\"" + path + "\"";
  for (const std::string& arg : args) {
    line += ' ';
    if (arg.empty() || arg.find_first_of(" \t") != std::string::npos) {
      line += "\"" + arg + "\"";
    } else {
      line += arg;
    }
  }
  return line;
}

int64_t StartProgram(const std::string& path, const std::string& workDir,
                     const std::vector<std::string>& args, const std::string& /*controlGroup*/,
                     uint32_t& error) {
  PROCESS_INFORMATION pi{};
  if (!CreateProgram(path, args, workDir, NULL, pi)) {
    error = GetLastError();
    return 0;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  error = 0;
  return static_cast<int64_t>(pi.dwProcessId);
}

}  // namespace qvtref

namespace qvt {

using qvtref::HandleHolder;
using qvtref::HostCall;

namespace {

struct DrainState {
  HANDLE reader = NULL;
  std::string collected;
  std::atomic<bool> done{false};
};

DWORD WINAPI DrainPipe(LPVOID param) {
  DrainState* state = static_cast<DrainState*>(param);
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(state->reader, buf, sizeof(buf), &n, NULL) && n > 0) state->collected.append(buf, n);
  state->done = true;
  return 0;
}

bool SameImageName(const std::string& imagePath, const std::string& name) {
  std::string a = CToolUtil::GetPathName(imagePath);
  std::string b = CToolUtil::GetPathName(name);
  return a.size() == b.size() && CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a.c_str(),
                                                static_cast<int>(a.size()), b.c_str(),
                                                static_cast<int>(b.size())) == CSTR_EQUAL;
}

// Every process of the system: pid, parent and executable name.
bool Snapshot(std::vector<PROCESSENTRY32>& entries) {
  entries.clear();
  HandleHolder snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return false;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  if (!Process32First(snap.get(), &entry)) return false;
  do {
    entries.push_back(entry);
    entry.dwSize = sizeof(entry);
  } while (Process32Next(snap.get(), &entry));
  return true;
}

bool FullImagePath(DWORD pid, std::string& path) {
  HandleHolder process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return false;
  char buf[MAX_PATH * 4];
  DWORD size = sizeof(buf);
  if (!QueryFullProcessImageNameA(process.get(), 0, buf, &size)) return false;
  path = qvtref::SlashPath(std::string(buf, size));
  return true;
}

// Another process's command line, from its process parameters: NtQueryInformationProcess does
// not answer ProcessCommandLineInformation everywhere (Wine), the process environment block
// always has it. Both sides are 32-bit processes here, so the layouts agree.
std::string RemoteCommandLine(DWORD pid) {
  typedef NTSTATUS(NTAPI * QueryFn)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  QueryFn query = ntdll ? reinterpret_cast<QueryFn>(reinterpret_cast<void*>(
                              GetProcAddress(ntdll, "NtQueryInformationProcess")))
                        : nullptr;
  if (query == nullptr) return std::string();
  HandleHolder process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  if (!process.valid()) return std::string();
  PROCESS_BASIC_INFORMATION basic{};
  if (query(process.get(), ProcessBasicInformation, &basic, sizeof(basic), NULL) != 0 ||
      basic.PebBaseAddress == NULL) {
    return std::string();
  }
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS params{};
  if (!ReadProcessMemory(process.get(), basic.PebBaseAddress, &peb, sizeof(peb), NULL) ||
      !ReadProcessMemory(process.get(), peb.ProcessParameters, &params, sizeof(params), NULL)) {
    return std::string();
  }
  std::wstring wide(params.CommandLine.Length / sizeof(WCHAR), L'\0');
  if (!wide.empty() && !ReadProcessMemory(process.get(), params.CommandLine.Buffer, &wide[0],
                                          params.CommandLine.Length, NULL)) {
    return std::string();
  }
  return CStringUtil::ws2s(WString(wide.begin(), wide.end()));
}

class ProcessUtilImpl : public IProcessUtil {
 public:
  int64_t GetCurrentPid() override { return GetCurrentProcessId(); }
  // The agent's service process is the one the module is loaded in.
  int64_t GetServicePid() override { return GetCurrentProcessId(); }

  bool EnumProcess(std::map<int64_t, SProcessInfo>& processes) override {
    processes.clear();
    std::vector<PROCESSENTRY32> entries;
    if (!Snapshot(entries)) return false;
    for (const PROCESSENTRY32& e : entries) {
      SProcessInfo info;
      info.nPid = e.th32ProcessID;
      info.nParentPid = e.th32ParentProcessID;
      if (!FullImagePath(e.th32ProcessID, info.strImagePath)) info.strImagePath = e.szExeFile;
      processes[info.nPid] = info;
    }
    return true;
  }

  bool IsProcessRunning(const std::string& imageName, int /*nFlag*/) override {
    std::vector<PROCESSENTRY32> entries;
    Snapshot(entries);
    for (const PROCESSENTRY32& e : entries) {
      if (SameImageName(e.szExeFile, imageName)) return true;
    }
    return false;
  }

  // True when at least one process has that name; limit <= 0 means no limit.
  bool GetPidsByName(std::vector<int64_t>& pids, const std::string& imageName, int limit,
                     int /*nFlag*/) override {
    pids.clear();
    std::vector<PROCESSENTRY32> entries;
    Snapshot(entries);
    for (const PROCESSENTRY32& e : entries) {
      if (limit > 0 && pids.size() >= static_cast<size_t>(limit)) break;
      if (SameImageName(e.szExeFile, imageName)) pids.push_back(e.th32ProcessID);
    }
    return !pids.empty();
  }

  bool KillProcess(int64_t pid) override {
    HostCall call("KillProcess", [&] { return qvtref::CallArgs{{"pid", std::to_string(pid)}}; });
    HandleHolder process(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
    if (!process.valid()) return call.Fail(GetLastError());
    if (!TerminateProcess(process.get(), 1)) return call.Fail(GetLastError());
    return call.Ok();
  }

  bool GetProcessPath(std::string& path, int64_t pid, int /*nFlagA*/, int /*nFlagB*/) override {
    path.clear();
    return FullImagePath(static_cast<DWORD>(pid), path);
  }

  std::string GetProcessCmdLine(int64_t pid) override {
    if (pid == static_cast<int64_t>(GetCurrentProcessId())) return GetCommandLineA();
    return RemoteCommandLine(static_cast<DWORD>(pid));
  }

  bool StartProcessAndWait(const std::string& path, const std::vector<std::string>& args,
                           uint32_t timeoutMs, std::string& output, std::string& errText,
                           int /*nA*/, int /*nB*/, int /*nC*/, int /*nD*/,
                           const std::string& /*controlGroup*/, int /*nE*/, int /*nF*/) override {
    output.clear();
    errText.clear();
    HostCall call("StartProcessAndWait", [&] { return qvtref::CallArgs{{"path", path}}; });
    SECURITY_ATTRIBUTES inherit{};
    inherit.nLength = sizeof(inherit);
    inherit.bInheritHandle = TRUE;
    HANDLE readEnd = NULL;
    HANDLE writeEnd = NULL;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
      const DWORD error = GetLastError();
      errText = "start process fail, error code is " + std::to_string(error);
      return call.Fail(error);
    }
    HandleHolder reader(readEnd);
    HandleHolder writer(writeEnd);
    SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);
    PROCESS_INFORMATION pi{};
    if (!qvtref::CreateProgram(path, args, std::string(), writer.get(), pi)) {
      const DWORD error = GetLastError();
      errText = "start process fail, error code is " + std::to_string(error);
      return call.Fail(error);
    }
    HandleHolder process(pi.hProcess);
    CloseHandle(pi.hThread);
    writer.Reset();  // the child holds the only write end now: the read ends when it does
    // Drain the pipe while waiting, so that a talkative program never blocks on a full pipe.
    DrainState drain;
    drain.reader = reader.get();
    HandleHolder drainThread(CreateThread(NULL, 0, DrainPipe, &drain, 0, NULL));
    if (!drainThread.valid()) {
      const DWORD error = GetLastError();
      TerminateProcess(process.get(), 1);
      errText = "start process fail, error code is " + std::to_string(error);
      return call.Fail(error);
    }
    const DWORD waited = WaitForSingleObject(process.get(), timeoutMs);
    // A program that goes on running keeps the pipe open: cut the read short (again, should the
    // reader not have reached ReadFile yet).
    while (waited != WAIT_OBJECT_0 && !drain.done) {
      CancelSynchronousIo(drainThread.get());
      Sleep(10);
    }
    WaitForSingleObject(drainThread.get(), INFINITE);
    const std::string collected = drain.collected;
    output = collected;
    if (waited == WAIT_TIMEOUT) {
      errText = "wait process timeout, time out is " + std::to_string(timeoutMs) + " ms";
      return call.Fail(qvtref::kErrorTimeout);
    }
    if (waited != WAIT_OBJECT_0) {
      const DWORD error = GetLastError();
      errText = "wait process fail, error code is " + std::to_string(error);
      return call.Fail(error);
    }
    return call.Ok();
  }
};

class ResourceLimitUtilImpl : public IResourceLimitUtil {
 public:
  bool GetCgroupPath(std::string& path) override {
    HostCall call("GetCgroupPath", {});
    path = qvtref::UtilSetup().cgroupPath;
    return call.Ok();
  }
};

}  // namespace

IProcessUtil* GetProcessUtil() {
  static ProcessUtilImpl instance;
  return &instance;
}

IResourceLimitUtil* GetResourceLimitUtil() {
  static ResourceLimitUtilImpl instance;
  return &instance;
}

}  // namespace qvt
