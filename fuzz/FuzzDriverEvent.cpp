// One driver event record through the event handler. The input is the record: cut or padded
// with zeros to the record's size, on a heap block of exactly that size so that a read past
// its end shows. The processes the tests' records name run on the machine.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzMachine.h"
#include "kernel/DriverEventHandler.h"
#include "platform/SecGuardDriverInterface.h"

// The handler maps device names to drive names with a table it makes once per process from the
// machine's DOS devices, which no input changes.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sgfuzz::BeforeFirstInput([] {
    std::string path;
    CDriverEventHandler::ConvertPath("", path);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sgfuzz::FreshMachine();
  const struct {
    int64_t pid;
    const char* path;
    const char* cmdline;
  } processes[] = {{4321, "C:/Tools/x.exe", "C:\\Tools\\x.exe -a \\??\\C:\\y"},
                   {1200, "C:/Windows/explorer.exe", "C:\\Windows\\explorer.exe"},
                   {700, "C:/Windows/System32/lsass.exe", ""}};
  for (const auto& p : processes) {
    simwin::Process process;
    process.pid = p.pid;
    process.path = p.path;
    process.cmdline = p.cmdline;
    simwin::AddProcess(process);
  }
  std::vector<unsigned char> record(secguard::kEventRecordSize, 0);
  std::memcpy(record.data(), data, size < record.size() ? size : record.size());
  CDriverEventHandler handler;
  handler.HandleEvent(record.data());
  return 0;
}
