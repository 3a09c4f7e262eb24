// Driver event records through the main loop's pump: each is queued on the simulated driver,
// read back through the driver channel's DeviceIoControl, filtered by the event budgets and the
// csrss rule (ShouldReportEvent) and handed to the event handler, one pump per record, as the
// loop does one a turn. The processes the tests' records name run on the machine.
//
// Input: the first record, cut or padded with zeros to the record's size (a shorter input is
// that one record, as the tests' records are); then a byte per further run of records, each a
// copy of the first with its type set by bits 0-1 (the first's own, 4, 10 or 14: the types with
// a budget) and repeated 1 + bits 2-7 times, so that a run can use a budget up. The csrss
// process is not looked for (the loop does that at start), so the pump holds 0 for it, as when
// none was found.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzMachine.h"
#include "kernel/DriverEventHandler.h"
#include "platform/SecGuardDriverInterface.h"
#include "runtime/SelfGuardMain.h"

namespace {

// More than a budget of 30 uses up, few enough to keep an input short.
constexpr size_t kMaxRecords = 96;

}  // namespace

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
  sgfuzz::LoadDriver();

  std::vector<uint8_t> record(secguard::kEventRecordSize, 0);
  std::memcpy(record.data(), data, size < record.size() ? size : record.size());
  size_t queued = 0;
  if (simwin::QueueDriverEvent(record)) ++queued;
  const int32_t budgeted[] = {0, 4, 10, 14};
  for (size_t at = secguard::kEventRecordSize; at < size && queued < kMaxRecords; ++at) {
    std::vector<uint8_t> copy = record;
    if ((data[at] & 3) != 0) {
      std::memcpy(copy.data() + secguard::kOffType, &budgeted[data[at] & 3], sizeof(int32_t));
    }
    for (unsigned n = 1 + (data[at] >> 2); n > 0 && queued < kMaxRecords; --n) {
      if (simwin::QueueDriverEvent(copy)) ++queued;
    }
  }

  CSelfGuardMain* pMain = CSingleton<CSelfGuardMain>::NewInstance();
  while (pMain->PumpDriverEvent()) {
  }
  CSingleton<CSelfGuardMain>::RemoveInstance();
  return 0;
}
