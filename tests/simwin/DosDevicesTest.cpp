// The machine's DOS device names: the table a fresh machine has, changing it, what
// QueryDosDeviceA/W answer from it, and their call record.
#include <string>

#include "platform/simwin/SimServices.h"
#include "tests/simwin/SimwinTest.h"

namespace simwintest {
namespace {

using SimwinDosDevices = SimwinTest;

constexpr uint32_t kInjected = 1117;  // ERROR_IO_DEVICE: a code no emulated function makes up

// QueryDosDeviceA's answer as text (NULs included), or "error <n>".
std::string QueryA(const char* name, DWORD size = 1024) {
  std::string buffer(size + 8, '#');
  SetLastError(0);
  const DWORD count = QueryDosDeviceA(name, &buffer[0], size);
  if (!count) return "error " + std::to_string(GetLastError());
  EXPECT_EQ('#', buffer[count]) << "written past the count";
  return buffer.substr(0, count);
}

std::u16string QueryW(const char16_t* name, DWORD size = 1024) {
  std::u16string buffer(size + 8, u'#');
  SetLastError(0);
  const DWORD count = QueryDosDeviceW(name, &buffer[0], size);
  if (!count) return u"error";
  EXPECT_EQ(u'#', buffer[count]);
  return buffer.substr(0, count);
}

TEST_F(SimwinDosDevices, FreshMachineHasTwoVolumes) {
  EXPECT_EQ((std::map<std::string, std::string>{{"C:", "\\Device\\HarddiskVolume3"}, {"D:", "\\Device\\HarddiskVolume4"}}),
            simwin::DosDevices());
  EXPECT_EQ(std::string("\\Device\\HarddiskVolume3\0\0", 25), QueryA("C:"));
  EXPECT_EQ(std::string("\\Device\\HarddiskVolume4\0\0", 25), QueryA("d:"));
  EXPECT_EQ(std::u16string(u"\\Device\\HarddiskVolume3\0\0", 25), QueryW(u"c:"));
  EXPECT_EQ(std::string("C:\0D:\0\0", 7), QueryA(NULL));
  EXPECT_EQ(std::u16string(u"C:\0D:\0\0", 7), QueryW(NULL));
}

TEST_F(SimwinDosDevices, TableChangesShowInTheAnswers) {
  simwin::SetDosDevice("e:", "\\Device\\CdRom0");
  simwin::SetDosDevice("C:", "\\Device\\HarddiskVolume7");
  simwin::SetDosDevice("D:", "");
  EXPECT_EQ((std::map<std::string, std::string>{{"C:", "\\Device\\HarddiskVolume7"}, {"E:", "\\Device\\CdRom0"}}),
            simwin::DosDevices())
      << "names are kept in upper case";
  EXPECT_EQ(std::string("\\Device\\CdRom0\0\0", 16), QueryA("E:"));
  EXPECT_EQ(std::string("\\Device\\HarddiskVolume7\0\0", 25), QueryA("C:"));
  EXPECT_EQ("error 2", QueryA("D:"));
  EXPECT_EQ(std::string("C:\0E:\0\0", 7), QueryA(NULL));

  simwin::ResetMachine(Dir());
  EXPECT_EQ(2u, simwin::DosDevices().size());
}

TEST_F(SimwinDosDevices, SizeMustHoldBothNuls) {
  EXPECT_EQ(std::string("\\Device\\HarddiskVolume3\0\0", 25), QueryA("C:", 25));
  EXPECT_EQ("error 122", QueryA("C:", 24));
  EXPECT_EQ(std::string("C:\0D:\0\0", 7), QueryA(NULL, 7));
  EXPECT_EQ("error 122", QueryA(NULL, 6));
  EXPECT_EQ("error 2", QueryA("C:\\")) << "a drive's name has no separator";
  EXPECT_EQ("error 2", QueryA("")) << "nor is it empty";
}

TEST_F(SimwinDosDevices, CallsAreRecordedAndFaultsMatchTheName) {
  simwin::AddFault(simwin::FaultSpec{"QueryDosDeviceW", {{"device", "C:"}}, kInjected, 0});
  simwin::ClearCalls();
  EXPECT_EQ(u"error", QueryW(u"C:"));
  EXPECT_EQ(kInjected, GetLastError());
  EXPECT_EQ(std::u16string(u"\\Device\\HarddiskVolume4\0\0", 25), QueryW(u"D:"));
  EXPECT_EQ(std::string("\\Device\\HarddiskVolume3\0\0", 25), QueryA("C:")) << "only the W call is hit";
  QueryW(NULL, 64);

  const auto calls = simwin::Calls();
  ASSERT_EQ(4u, calls.size());
  EXPECT_EQ((simwin::CallArgs{{"device", "C:"}, {"size", "1024"}}), calls[0].args);
  EXPECT_EQ(kInjected, calls[0].result);
  EXPECT_EQ("QueryDosDeviceA", calls[2].api);
  EXPECT_EQ((simwin::CallArgs{{"size", "64"}}), calls[3].args) << "a NULL name is no name";
}

}  // namespace
}  // namespace simwintest
