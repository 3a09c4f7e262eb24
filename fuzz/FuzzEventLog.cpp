// The System event log as panic detection reads it, filled through simwin's event-log control,
// and as the launcher reads it to date a clean-shutdown marker against the last unclean
// shutdown. The records' lengths follow from their source, insertion strings and binary data,
// which decide how many a read hands out and how far the reader's buffer grows.
// Input: a header byte, then records of 13 bytes and a source name each:
//   header  bits 0-1: this many reads fail as if the log changed under the reader;
//           bits 2-4: CrashDumpEnabled (0-3, 7; else unset), with Windows' dump locations;
//           bit 5: the dump locations follow instead, DumpFile and MinidumpDir, each as a u8
//           length and the text's bytes;
//           bit 6: each record also carries insertion strings and binary data (below)
//   record  u32 event id, u32 seconds before now (time generated), u16 event type,
//           u16 category, u8 source length (0: the event's usual source), the source bytes;
//           with header bit 6 then a u8 count of insertion strings (at most 15 are taken),
//           each a u8 length and the text's bytes, and a u16 data length and the data's bytes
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

// Up to `length` bytes, fewer when the input ends first.
std::string TakeBytes(const uint8_t*& data, size_t& size, size_t length) {
  const size_t n = length < size ? length : size;
  std::string out(reinterpret_cast<const char*>(data), n);
  data += n;
  size -= n;
  return out;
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
      *text = TakeBytes(data, size, length);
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
    entry.source = TakeBytes(data, size, sourceLength);
    if ((header & 0x40) != 0) {
      uint8_t strings = 0;
      Take(data, size, strings);
      for (unsigned i = 0; i < (strings & 15u); ++i) {
        uint8_t length = 0;
        Take(data, size, length);
        entry.strings.push_back(TakeBytes(data, size, length));
      }
      uint16_t dataLength = 0;
      Take(data, size, dataLength);
      const std::string bytes = TakeBytes(data, size, dataLength);
      entry.data.assign(bytes.begin(), bytes.end());
    }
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
  // A marker written a day ago, dated against the records since.
  uint32_t unclean = 0;
  if ((header & 3) != 0) simwin::FailEventLogReads(header & 3);
  GetUncleanShutdownTimeAfter(now - 86400, unclean);
  // Every handle the reads opened is closed again.
  if (simwin::OpenHandleCount() != 0) __builtin_trap();
  return 0;
}
