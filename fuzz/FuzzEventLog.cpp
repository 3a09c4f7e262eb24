// The System event log as panic detection reads it, filled through simwin's event-log control.
// Input: a header byte, then records of 13 bytes and a source name each:
//   header  bits 0-1: this many reads fail as if the log changed under the reader;
//           bits 2-4: CrashDumpEnabled (0-3, 7; else unset), with Windows' dump locations;
//           bit 5: the dump locations follow instead, DumpFile and MinidumpDir, each as a u8
//           length and the text's bytes
//   record  u32 event id, u32 seconds before now (time generated), u16 event type,
//           u16 category, u8 source length (0: the event's usual source), the source bytes
#include <cstring>

#include "fuzz/FuzzMachine.h"
#include "platform/simwin/SimEventLog.h"
#include "reboot/GetPanicTime.h"

namespace {

template <class T>
bool Take(const uint8_t*& data, size_t& size, T& out) {
  if (size < sizeof out) return false;
  std::memcpy(&out, data, sizeof out);
  data += sizeof out;
  size -= sizeof out;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t header = 0;
  if (!Take(data, size, header)) return 0;
  sgfuzz::FreshMachine();
  simwin::FailEventLogReads(0);
  std::string dumpFile = "%SystemRoot%\\MEMORY.DMP";
  std::string minidumpDir = "%SystemRoot%\\Minidump";
  if ((header & 0x20) != 0) {
    for (std::string* text : {&dumpFile, &minidumpDir}) {
      uint8_t length = 0;
      Take(data, size, length);
      const size_t n = length < size ? length : size;
      text->assign(reinterpret_cast<const char*>(data), n);
      data += n;
      size -= n;
    }
  }

  const uint32_t now = static_cast<uint32_t>(qvt::CClock::WallMs() / 1000);
  for (;;) {
    simwin::EventLogEntry entry;
    uint32_t ago = 0;
    uint8_t sourceLength = 0;
    if (!Take(data, size, entry.eventId) || !Take(data, size, ago) ||
        !Take(data, size, entry.eventType) || !Take(data, size, entry.eventCategory) ||
        !Take(data, size, sourceLength)) {
      break;
    }
    entry.timeGenerated = now - ago;
    const size_t n = sourceLength < size ? sourceLength : size;
    entry.source.assign(reinterpret_cast<const char*>(data), n);
    data += n;
    size -= n;
    simwin::AddEventLogRecord(entry);
  }

  const uint32_t dumpSettings[] = {0, 1, 2, 3, 7};
  const unsigned dumpChoice = (header >> 2) & 7;
  if (dumpChoice < sizeof dumpSettings / sizeof dumpSettings[0]) {
    simwin::CrashControlSettings settings;
    settings.crashDumpEnabled = dumpSettings[dumpChoice];
    settings.dumpFile = dumpFile;
    settings.minidumpDir = minidumpDir;
    simwin::SetCrashControl(settings);
  }
  // Dumps where Windows' default settings put them.
  sgfuzz::WriteMachineFile("C:/Windows/MEMORY.DMP", "PAGEDU64");
  sgfuzz::WriteMachineFile("C:/Windows/Minidump/120126-12345-01.dmp", "PAGEDU64");
  if ((header & 3) != 0) simwin::FailEventLogReads(header & 3);

  bool unexpectedShutdown = false;
  GetPanicTimeFromEventLog(unexpectedShutdown);
  IsRecentPanic();
  // Every handle the reads opened is closed again.
  if (simwin::OpenHandleCount() != 0) __builtin_trap();
  return 0;
}
