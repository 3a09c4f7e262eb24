// Processes through Toolhelp and the process API, and programs started with CreateProcess,
// under the process utility (util/ProcessUtil.cpp).
// <windows.h> first: the other system headers build on it.
#include "platform/win32.h"

#include <tlhelp32.h>
#include <winternl.h>

#include <atomic>
#include <vector>

#include "host/Clock.h"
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

// Waits for the program's end for up to `timeoutMs` of the host clock's time (INFINITE: no
// limit), as every time-out of the host does. The program runs in real time: on the virtual
// clock each slice of real waiting is let pass on the clock too, so that a time-out takes as
// long on both, and the other threads' timers go on meanwhile (a real wait alone would hold
// virtual time still and measure the time-out in real time).
DWORD WaitForProgram(HANDLE process, uint32_t timeoutMs) {
  if (!qvt::CClock::IsVirtual()) return WaitForSingleObject(process, timeoutMs);
  constexpr uint64_t kSliceMs = 50;
  const uint64_t start = qvt::CClock::MonoMs();
  for (;;) {
    const uint64_t waited = qvt::CClock::MonoMs() - start;
    if (timeoutMs != INFINITE && waited >= timeoutMs) return WaitForSingleObject(process, 0);
    uint64_t slice = kSliceMs;
    if (timeoutMs != INFINITE && timeoutMs - waited < slice) slice = timeoutMs - waited;
    const DWORD result = WaitForSingleObject(process, static_cast<DWORD>(slice));
    if (result != WAIT_TIMEOUT) return result;
    qvt::CClock::SleepMs(slice);
  }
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

// --- another process's command line ------------------------------------------------------------

typedef NTSTATUS(NTAPI* QueryProcessFn)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
typedef NTSTATUS(NTAPI* Read64Fn)(HANDLE, ULONG64, PVOID, ULONG64, PULONG64);

// ProcessCommandLineInformation (Windows 8.1 on): a UNICODE_STRING followed by the text.
constexpr PROCESSINFOCLASS kProcessCommandLineInformation = static_cast<PROCESSINFOCLASS>(60);
constexpr ULONG kMaxCommandLineAnswer = 1 << 20;

// A 64-bit process's layouts, as a 32-bit process reads them: PROCESS_BASIC_INFORMATION, the
// process parameters' place in the PEB and the command line's in the parameters.
struct ProcessBasicInformation64 {
  NTSTATUS exitStatus;
  ULONG padding;
  ULONG64 pebBaseAddress;
  ULONG64 affinityMask;
  LONG basePriority;
  ULONG padding2;
  ULONG64 uniqueProcessId;
  ULONG64 inheritedFromUniqueProcessId;
};
static_assert(sizeof(ProcessBasicInformation64) == 48, "PROCESS_BASIC_INFORMATION of a 64-bit process");
struct UnicodeString64 {
  USHORT length;
  USHORT maximumLength;
  ULONG padding;
  ULONG64 buffer;
};
static_assert(sizeof(UnicodeString64) == 16, "UNICODE_STRING of a 64-bit process");
constexpr ULONG64 kPeb64ProcessParameters = 0x20;
constexpr ULONG64 kParameters64CommandLine = 0x70;

FARPROC NtdllFunction(const char* name) {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll ? GetProcAddress(ntdll, name) : nullptr;
}

std::string Narrow(const WCHAR* text, size_t units) {
  return qvt::CStringUtil::ws2s(qvt::WString(text, text + units));
}

// From the kernel, for any process whatever its bitness; false where the class is not answered
// (before Windows 8.1, and under Wine).
bool CommandLineFromKernel(HANDLE process, std::string& line) {
  QueryProcessFn query = reinterpret_cast<QueryProcessFn>(
      reinterpret_cast<void*>(NtdllFunction("NtQueryInformationProcess")));
  if (query == nullptr) return false;
  ULONG needed = 0;
  query(process, kProcessCommandLineInformation, NULL, 0, &needed);
  if (needed < sizeof(UNICODE_STRING) || needed > kMaxCommandLineAnswer) return false;
  std::vector<BYTE> answer(needed);
  if (query(process, kProcessCommandLineInformation, answer.data(), needed, &needed) != 0) return false;
  const UNICODE_STRING* text = reinterpret_cast<const UNICODE_STRING*>(answer.data());
  if (text->Length != 0 && text->Buffer == NULL) return false;
  line = Narrow(text->Buffer, text->Length / sizeof(WCHAR));
  return true;
}

// From the process parameters of a process as wide as this one (both 32-bit).
bool CommandLineFromPeb(HANDLE process, std::string& line) {
  QueryProcessFn query = reinterpret_cast<QueryProcessFn>(
      reinterpret_cast<void*>(NtdllFunction("NtQueryInformationProcess")));
  if (query == nullptr) return false;
  PROCESS_BASIC_INFORMATION basic{};
  if (query(process, ProcessBasicInformation, &basic, sizeof(basic), NULL) != 0 || basic.PebBaseAddress == NULL) {
    return false;
  }
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS params{};
  if (!ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof(peb), NULL) ||
      !ReadProcessMemory(process, peb.ProcessParameters, &params, sizeof(params), NULL)) {
    return false;
  }
  std::vector<WCHAR> text(params.CommandLine.Length / sizeof(WCHAR));
  if (!text.empty() &&
      !ReadProcessMemory(process, params.CommandLine.Buffer, text.data(), text.size() * sizeof(WCHAR), NULL)) {
    return false;
  }
  line = Narrow(text.data(), text.size());
  return true;
}

// From the process parameters of a 64-bit process, read from this 32-bit (WoW64) one through
// ntdll's 64-bit views. Wine (8.0) has NtWow64ReadVirtualMemory64 but not
// NtWow64QueryInformationProcess64, and gives a 32-bit caller no PEB of a 64-bit process: there
// such a command line cannot be read.
bool CommandLineFromPeb64(HANDLE process, std::string& line) {
  QueryProcessFn query = reinterpret_cast<QueryProcessFn>(
      reinterpret_cast<void*>(NtdllFunction("NtWow64QueryInformationProcess64")));
  Read64Fn read = reinterpret_cast<Read64Fn>(reinterpret_cast<void*>(NtdllFunction("NtWow64ReadVirtualMemory64")));
  if (query == nullptr || read == nullptr) return false;
  ProcessBasicInformation64 basic{};
  if (query(process, ProcessBasicInformation, &basic, sizeof(basic), NULL) != 0 || basic.pebBaseAddress == 0) {
    return false;
  }
  ULONG64 params = 0;
  UnicodeString64 commandLine{};
  if (read(process, basic.pebBaseAddress + kPeb64ProcessParameters, &params, sizeof(params), NULL) != 0 ||
      params == 0 ||
      read(process, params + kParameters64CommandLine, &commandLine, sizeof(commandLine), NULL) != 0) {
    return false;
  }
  std::vector<WCHAR> text(commandLine.length / sizeof(WCHAR));
  if (!text.empty() && read(process, commandLine.buffer, text.data(), text.size() * sizeof(WCHAR), NULL) != 0) {
    return false;
  }
  line = Narrow(text.data(), text.size());
  return true;
}

// Whether the process is a 64-bit one on a 64-bit Windows, seen from this 32-bit process: it is
// when this one runs under WoW64 and it does not.
bool IsNative64(HANDLE process) {
  BOOL selfWow64 = FALSE;
  BOOL otherWow64 = FALSE;
  return IsWow64Process(GetCurrentProcess(), &selfWow64) && selfWow64 && IsWow64Process(process, &otherWow64) &&
         !otherWow64;
}

// Another process's command line: from the kernel where it answers, else from the process
// parameters in the process's own memory, in the layout of its bitness.
std::string RemoteCommandLine(DWORD pid) {
  HandleHolder process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  // A protected process lets itself be asked only for what the kernel answers.
  if (!process.valid()) process.Reset(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return std::string();
  std::string line;
  if (CommandLineFromKernel(process.get(), line)) return line;
  const bool read = IsNative64(process.get()) ? CommandLineFromPeb64(process.get(), line)
                                              : CommandLineFromPeb(process.get(), line);
  return read ? line : std::string();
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
  const DWORD waited = WaitForProgram(process.get(), timeoutMs);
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
