// Processes through Toolhelp and the process API, and programs started with CreateProcess,
// under the process utility (util/ProcessUtil.cpp).
// <windows.h> first: the other system headers build on it.
#include "platform/win32.h"

#include <tlhelp32.h>
#include <winternl.h>

#include <atomic>

#include "host/StringUtil.h"
#include "host/ref/util/HostPlatform.h"
#include "host/ref/util/ProcessPlatform.h"
#include "host/ref/win32/Win32Host.h"

namespace qvtref {

namespace {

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
  return qvt::CStringUtil::ws2s(qvt::WString(wide.begin(), wide.end()));
}

}  // namespace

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

// ---------------------------------------------------------------------------------------------
// What the process utility asks
// ---------------------------------------------------------------------------------------------

int64_t CurrentProcessPid() { return GetCurrentProcessId(); }
// The agent's service process is the one the module is loaded in.
int64_t ServiceProcessPid() { return GetCurrentProcessId(); }

// Every process of the system: pid, parent and executable name.
bool ListProcesses(std::vector<ProcessEntry>& entries) {
  entries.clear();
  HandleHolder snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return false;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  if (!Process32First(snap.get(), &entry)) return false;
  do {
    ProcessEntry e;
    e.pid = entry.th32ProcessID;
    e.parentPid = entry.th32ParentProcessID;
    e.image = entry.szExeFile;
    entries.push_back(e);
    entry.dwSize = sizeof(entry);
  } while (Process32Next(snap.get(), &entry));
  return true;
}

bool SameFileName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a.c_str(),
                                                static_cast<int>(a.size()), b.c_str(),
                                                static_cast<int>(b.size())) == CSTR_EQUAL;
}

bool ProcessImagePath(int64_t pid, std::string& path) {
  HandleHolder process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) return false;
  char buf[MAX_PATH * 4];
  DWORD size = sizeof(buf);
  if (!QueryFullProcessImageNameA(process.get(), 0, buf, &size)) return false;
  path = SlashPath(std::string(buf, size));
  return true;
}

std::string ProcessCommandLine(int64_t pid) {
  if (pid == static_cast<int64_t>(GetCurrentProcessId())) return GetCommandLineA();
  return RemoteCommandLine(static_cast<DWORD>(pid));
}

bool EndProcess(int64_t pid, uint32_t& error) {
  HandleHolder process(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid() || !TerminateProcess(process.get(), 1)) {
    error = GetLastError();
    return false;
  }
  return true;
}

ProgramWait RunProgram(const std::string& path, const std::vector<std::string>& args, uint32_t timeoutMs,
                       const std::string& /*controlGroup*/, const std::vector<int>& /*hostValues*/) {
  ProgramWait wait;
  wait.outcome = ProgramWait::kNotStarted;
  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof(inherit);
  inherit.bInheritHandle = TRUE;
  HANDLE readEnd = NULL;
  HANDLE writeEnd = NULL;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    wait.error = GetLastError();
    return wait;
  }
  HandleHolder reader(readEnd);
  HandleHolder writer(writeEnd);
  SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);
  PROCESS_INFORMATION pi{};
  if (!CreateProgram(path, args, std::string(), writer.get(), pi)) {
    wait.error = GetLastError();
    return wait;
  }
  HandleHolder process(pi.hProcess);
  CloseHandle(pi.hThread);
  writer.Reset();  // the child holds the only write end now: the read ends when it does
  // Drain the pipe while waiting, so that a talkative program never blocks on a full pipe.
  DrainState drain;
  drain.reader = reader.get();
  HandleHolder drainThread(CreateThread(NULL, 0, DrainPipe, &drain, 0, NULL));
  if (!drainThread.valid()) {
    wait.error = GetLastError();
    TerminateProcess(process.get(), 1);
    return wait;
  }
  const DWORD waited = WaitForSingleObject(process.get(), timeoutMs);
  // A program that goes on running keeps the pipe open: cut the read short (again, should the
  // reader not have reached ReadFile yet).
  while (waited != WAIT_OBJECT_0 && !drain.done) {
    CancelSynchronousIo(drainThread.get());
    Sleep(10);
  }
  WaitForSingleObject(drainThread.get(), INFINITE);
  wait.output = drain.collected;
  if (waited == WAIT_TIMEOUT) {
    wait.outcome = ProgramWait::kTimedOut;
  } else if (waited != WAIT_OBJECT_0) {
    wait.outcome = ProgramWait::kWaitFailed;
    wait.error = GetLastError();
  } else {
    wait.outcome = ProgramWait::kEnded;
  }
  return wait;
}

}  // namespace qvtref
