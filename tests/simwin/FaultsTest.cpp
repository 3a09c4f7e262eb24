// Fault injection and the call record, as the tests of the module use them.
#include <functional>
#include <thread>

#include "tests/simwin/SimwinTest.h"

namespace simwintest {
namespace {

using SimwinFaults = SimwinTest;
using SimwinCalls = SimwinTest;

constexpr uint32_t kInjected = 1117;  // ERROR_IO_DEVICE: a code no emulated function makes up

simwin::FaultSpec Fault(const std::string& api, std::map<std::string, std::string> match, uint32_t error,
                        int times) {
  simwin::FaultSpec f;
  f.api = api;
  f.match = std::move(match);
  f.error = error;
  f.times = times;
  return f;
}

LSTATUS OpenKey(const char* path) {
  HKEY h = NULL;
  const LSTATUS rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &h);
  if (rc == ERROR_SUCCESS) RegCloseKey(h);
  return rc;
}

TEST_F(SimwinFaults, MatchingCallsFailAsManyTimesAsAsked) {
  simwin::RegSetDword("HKLM\\SYSTEM\\Target", "V", 1);
  simwin::RegSetDword("HKLM\\SYSTEM\\Other", "V", 1);
  simwin::AddFault(Fault("RegOpenKeyExA", {{"key", "hklm\\system\\TARGET"}}, kInjected, 2));

  EXPECT_EQ(ERROR_SUCCESS, OpenKey("SYSTEM\\Other")) << "a call that does not match uses up nothing";
  EXPECT_EQ(static_cast<LSTATUS>(kInjected), OpenKey("SYSTEM\\Target"));
  EXPECT_EQ(static_cast<LSTATUS>(kInjected), OpenKey("System\\Target"));
  EXPECT_EQ(ERROR_SUCCESS, OpenKey("SYSTEM\\Target")) << "both counts used up";
}

TEST_F(SimwinFaults, SkipLetsTheFirstMatchingCallsThroughThenFails) {
  simwin::RegSetDword("HKLM\\SYSTEM\\Target", "V", 1);
  simwin::RegSetDword("HKLM\\SYSTEM\\Other", "V", 1);
  simwin::FaultSpec f = Fault("RegOpenKeyExA", {{"key", "HKLM\\SYSTEM\\Target"}}, kInjected, 1);
  f.skip = 2;
  simwin::AddFault(f);

  EXPECT_EQ(ERROR_SUCCESS, OpenKey("SYSTEM\\Other")) << "a call that does not match is not counted";
  EXPECT_EQ(ERROR_SUCCESS, OpenKey("SYSTEM\\Target"));
  EXPECT_EQ(ERROR_SUCCESS, OpenKey("SYSTEM\\Target"));
  EXPECT_EQ(static_cast<LSTATUS>(kInjected), OpenKey("SYSTEM\\Target")) << "the third one fails";
  EXPECT_EQ(ERROR_SUCCESS, OpenKey("SYSTEM\\Target")) << "and only it";
  std::vector<simwin::CallRecord> calls = simwin::CallsOf("RegOpenKeyExA");
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[3].result, kInjected);
}

TEST_F(SimwinFaults, TimesZeroFailsEveryMatchingCallUntilCleared) {
  simwin::AddFault(Fault("CreateFileA", {}, kInjected, 0));
  for (int i = 0; i < 5; ++i) {
    SetLastError(0);
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileA("C:\\x.txt", GENERIC_WRITE, 0, NULL, OPEN_ALWAYS, 0, NULL));
    EXPECT_EQ(kInjected, GetLastError());
  }
  simwin::ClearFaults();
  HANDLE h = CreateFileA("C:\\x.txt", GENERIC_WRITE, 0, NULL, OPEN_ALWAYS, 0, NULL);
  EXPECT_NE(INVALID_HANDLE_VALUE, h);
  CloseHandle(h);
}

TEST_F(SimwinFaults, EveryMatchEntryMustAgree) {
  simwin::AddFault(Fault("RegSetValueExA", {{"name", "altitude"}, {"type", "4"}}, kInjected, 0));
  HKEY key = NULL;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\X", 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key,
                                           NULL));
  const BYTE dword[4] = {1, 0, 0, 0};
  EXPECT_EQ(static_cast<LSTATUS>(kInjected), RegSetValueExA(key, "Altitude", 0, REG_DWORD, dword, 4));
  EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "Altitude", 0, REG_BINARY, dword, 4)) << "type differs";
  EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "Other", 0, REG_DWORD, dword, 4)) << "name differs";
  RegCloseKey(key);
  // An argument the call does not have never matches.
  simwin::AddFault(Fault("RegCloseKey", {{"name", "x"}}, kInjected, 0));
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\X", 0, KEY_READ, &key));
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));
}

TEST_F(SimwinFaults, OtherArgumentsCompareExactly) {
  simwin::AddFault(Fault("CreateFileA", {{"disposition", "1"}}, kInjected, 0));  // CREATE_NEW
  HANDLE h = CreateFileA("C:\\a.txt", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  EXPECT_NE(INVALID_HANDLE_VALUE, h);
  CloseHandle(h);
  EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileA("C:\\b.txt", GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL));
}

TEST_F(SimwinFaults, TheFirstMatchingFaultIsConsumedFirst) {
  simwin::AddFault(Fault("RegOpenKeyExA", {}, 1001, 1));
  simwin::AddFault(Fault("RegOpenKeyExA", {}, 1002, 1));
  EXPECT_EQ(1001, OpenKey("SOFTWARE"));
  EXPECT_EQ(1002, OpenKey("SOFTWARE"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, OpenKey("SOFTWARE"));
}

// Each function fails the way it reports failure, with the injected code, and does nothing.
TEST_F(SimwinFaults, EachFunctionFailsInItsOwnWay) {
  HKEY key = NULL;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, "K", 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL));
  HANDLE file = CreateFileA("C:\\f.txt", GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  const BYTE dword[4] = {1, 0, 0, 0};

  struct Case {
    const char* api;
    std::function<bool()> failsAsItShould;  // runs the call with the fault in place
  };
  const Case cases[] = {
      {"RegCreateKeyExA",
       [&] {
         HKEY out = reinterpret_cast<HKEY>(1);
         return RegCreateKeyExA(key, "Sub", 0, NULL, 0, KEY_ALL_ACCESS, NULL, &out, NULL) == LSTATUS(kInjected) &&
                out == NULL && !simwin::RegKeyExists("HKCU\\K\\Sub");
       }},
      {"RegOpenKeyExA",
       [&] {
         HKEY out = reinterpret_cast<HKEY>(1);
         return RegOpenKeyExA(key, NULL, 0, KEY_READ, &out) == LSTATUS(kInjected) && out == NULL;
       }},
      {"RegSetValueExA",
       [&] {
         return RegSetValueExA(key, "V", 0, REG_DWORD, dword, 4) == LSTATUS(kInjected) &&
                !simwin::RegGet("HKCU\\K", "V");
       }},
      {"RegQueryValueExA", [&] { return RegQueryValueExA(key, "V", NULL, NULL, NULL, NULL) == LSTATUS(kInjected); }},
      {"RegGetValueA", [&] { return RegGetValueA(key, NULL, "V", RRF_RT_ANY, NULL, NULL, NULL) == LSTATUS(kInjected); }},
      {"RegDeleteValueA", [&] { return RegDeleteValueA(key, "V") == LSTATUS(kInjected); }},
      {"RegDeleteKeyA", [&] { return RegDeleteKeyA(key, "") == LSTATUS(kInjected) && simwin::RegKeyExists("HKCU\\K"); }},
      {"RegFlushKey", [&] { return RegFlushKey(key) == LSTATUS(kInjected); }},
      {"RegCloseKey", [&] { return RegCloseKey(key) == LSTATUS(kInjected); }},
      {"CreateFileA",
       [&] {
         SetLastError(0);
         return CreateFileA("C:\\g.txt", GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL) == INVALID_HANDLE_VALUE &&
                GetLastError() == kInjected && simwin::HostPath("C:\\g.txt") != "" &&
                !std::filesystem::exists(simwin::HostPath("C:\\g.txt"));
       }},
      {"CloseHandle",
       [&] {
         SetLastError(0);
         return !CloseHandle(file) && GetLastError() == kInjected;
       }},
      {"MultiByteToWideChar",
       [&] {
         WCHAR out[4];
         SetLastError(0);
         return MultiByteToWideChar(CP_UTF8, 0, "abc", 3, out, 4) == 0 && GetLastError() == kInjected;
       }},
      {"WideCharToMultiByte",
       [&] {
         char out[4];
         SetLastError(0);
         return WideCharToMultiByte(CP_UTF8, 0, u"abc", 3, out, 4, NULL, NULL) == 0 && GetLastError() == kInjected;
       }},
  };
  simwin::ClearCalls();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.api);
    simwin::AddFault(Fault(c.api, {}, kInjected, 1));
    EXPECT_TRUE(c.failsAsItShould());
    ASSERT_EQ(1u, simwin::CallsOf(c.api).size());
    EXPECT_EQ(kInjected, simwin::CallsOf(c.api).back().result);
    simwin::ClearCalls();
  }
  // The failed closes left both handles open.
  EXPECT_EQ(2u, simwin::OpenHandleCount());
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));
}

TEST_F(SimwinFaults, HostOperationsUseEnterCallDirectly) {
  simwin::AddFault(Fault("WriteNewFile", {{"path", "C:\\Data\\State.json"}}, kInjected, 1));
  EXPECT_EQ(std::optional<uint32_t>(kInjected), simwin::EnterCall("WriteNewFile", {{"path", "c:\\data\\state.JSON"}}));
  EXPECT_EQ(std::nullopt, simwin::EnterCall("WriteNewFile", {{"path", "c:\\data\\state.JSON"}}));
  const auto calls = simwin::CallsOf("WriteNewFile");
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(kInjected, calls[0].result);
  EXPECT_EQ(0u, calls[1].result);
}

TEST_F(SimwinCalls, RecordInOrderWithArgumentsAndResults) {
  HKEY key = NULL;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Svc", 0, NULL, 0,
                                           KEY_ALL_ACCESS, NULL, &key, NULL));
  const BYTE dword[4] = {5, 0, 0, 0};
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "Start", 0, REG_DWORD, dword, 4));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(key, "Missing", NULL, NULL, NULL, NULL));
  RegCloseKey(key);
  EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileA("C:\\No\\Such.txt", GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0,
                                              NULL));

  const std::vector<simwin::CallRecord> calls = simwin::Calls();
  ASSERT_EQ(5u, calls.size());
  const char* apis[] = {"RegCreateKeyExA", "RegSetValueExA", "RegQueryValueExA", "RegCloseKey", "CreateFileA"};
  const uint32_t results[] = {0, 0, ERROR_FILE_NOT_FOUND, 0, ERROR_PATH_NOT_FOUND};
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(i + 1, calls[i].seq);
    EXPECT_EQ(apis[i], calls[i].api);
    EXPECT_EQ(results[i], calls[i].result);
  }
  const simwin::CallArgs keyArgs = {{"key", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Svc"},
                                    {"options", "0"},
                                    {"access", std::to_string(KEY_ALL_ACCESS)}};
  EXPECT_EQ(keyArgs, calls[0].args);
  EXPECT_EQ((simwin::CallArgs{{"key", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Svc"}, {"name", "Start"},
                              {"type", "4"}, {"size", "4"}}),
            calls[1].args);
  EXPECT_EQ((simwin::CallArgs{{"path", "C:\\No\\Such.txt"}, {"access", std::to_string(GENERIC_READ)},
                              {"share", "1"}, {"disposition", "3"}, {"flags", "0"}}),
            calls[4].args);

  EXPECT_EQ(1u, simwin::CallsOf("RegSetValueExA").size());
  simwin::ClearCalls();
  EXPECT_TRUE(simwin::Calls().empty());
  OpenKey("SYSTEM");  // opens and closes
  ASSERT_EQ(2u, simwin::Calls().size());
  EXPECT_EQ(1u, simwin::Calls()[0].seq) << "numbering starts again";
  EXPECT_EQ(2u, simwin::Calls()[1].seq);
}

TEST_F(SimwinCalls, KeyArgumentJoinsTheHandlesKeyAndTheSubkey) {
  simwin::RegSetDword("HKLM\\SYSTEM\\Vendor\\App", "V", 1);
  HKEY vendor = NULL;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Vendor", 0, KEY_READ, &vendor));
  DWORD v = 0, size = sizeof(v);
  ASSERT_EQ(ERROR_SUCCESS, RegGetValueA(vendor, "App\\", "V", RRF_RT_REG_DWORD, NULL, &v, &size));
  RegCloseKey(vendor);
  const auto get = simwin::CallsOf("RegGetValueA");
  ASSERT_EQ(1u, get.size());
  EXPECT_EQ((simwin::CallArgs{{"key", "HKLM\\SYSTEM\\Vendor\\App"}, {"name", "V"}}), get[0].args);
}

TEST_F(SimwinCalls, FinishCallSetsTheCallersOwnLatestRecord) {
  simwin::EnterCall("Op", {{"who", "main"}});
  std::thread other([] { simwin::EnterCall("Op", {{"who", "other"}}); });
  other.join();
  simwin::EnterCall("Other", {});
  simwin::FinishCall("Op", 5);  // this thread's most recent "Op", not the other thread's later one

  const auto calls = simwin::CallsOf("Op");
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ("main", calls[0].args[0].second);
  EXPECT_EQ(5u, calls[0].result);
  EXPECT_EQ(0u, calls[1].result);
}

TEST_F(SimwinCalls, ConcurrentCallsAreAllRecorded) {
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      HKEY key = NULL;
      const std::string path = "SYSTEM\\Load\\" + std::to_string(t);
      if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL)) return;
      for (int i = 0; i < kEach; ++i) {
        const DWORD v = static_cast<DWORD>(i);
        RegSetValueExA(key, "V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
      }
      RegCloseKey(key);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(static_cast<size_t>(kThreads * kEach), simwin::CallsOf("RegSetValueExA").size());
  EXPECT_EQ(0u, simwin::OpenHandleCount());
  for (int t = 0; t < kThreads; ++t) {
    const auto v = simwin::RegGet("HKLM\\SYSTEM\\Load\\" + std::to_string(t), "V");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ((std::vector<uint8_t>{kEach - 1, 0, 0, 0}), v->data);
  }
}

TEST_F(SimwinCalls, ABoundedRecordKeepsTheMostRecentCalls) {
  EXPECT_EQ(simwin::kDefaultCallRecordLimit, simwin::CallRecordLimit());
  simwin::SetCallRecordLimit(3);
  for (int i = 1; i <= 5; ++i) simwin::EnterCall("Op", {{"i", std::to_string(i)}});
  simwin::FinishCall("Op", 7);
  std::vector<simwin::CallRecord> calls = simwin::Calls();
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ(3u, calls[0].seq);
  EXPECT_EQ("3", calls[0].args[0].second);
  EXPECT_EQ(5u, calls[2].seq);
  EXPECT_EQ(7u, calls[2].result);

  // Lowering the limit drops the oldest at once; 0 keeps nothing, and faults still apply.
  simwin::SetCallRecordLimit(1);
  ASSERT_EQ(1u, simwin::Calls().size());
  EXPECT_EQ(5u, simwin::Calls()[0].seq);
  simwin::SetCallRecordLimit(0);
  EXPECT_TRUE(simwin::Calls().empty());
  simwin::AddFault(Fault("Op", {}, kInjected, 1));
  EXPECT_EQ(std::optional<uint32_t>(kInjected), simwin::EnterCall("Op", {}));
  EXPECT_EQ(std::nullopt, simwin::EnterCall("Op", {}));
  simwin::FinishCall("Op", 1);
  EXPECT_TRUE(simwin::Calls().empty());

  // Unrecorded calls keep their numbers: recording again goes on from there.
  simwin::SetCallRecordLimit(simwin::kDefaultCallRecordLimit);
  simwin::EnterCall("Op", {});
  ASSERT_EQ(1u, simwin::Calls().size());
  EXPECT_EQ(8u, simwin::Calls()[0].seq);
}

// With the record off a call's arguments are written out only for a fault that filters on
// them: such faults still tell the calls apart, a fault on the name alone still fires, and the
// unrecorded calls still take their numbers.
TEST_F(SimwinCalls, WithTheRecordOffFaultsStillMatchOnArguments) {
  simwin::RegSetDword("HKLM\\SYSTEM\\Target", "V", 1);
  simwin::EnterCall("Mark", {});
  const uint64_t mark = simwin::CallsOf("Mark").at(0).seq;
  simwin::SetCallRecordLimit(0);
  simwin::AddFault(Fault("RegOpenKeyExA", {{"key", "hklm\\system\\TARGET"}}, kInjected, 0));
  simwin::AddFault(Fault("CreateFileA", {{"disposition", "1"}}, kInjected, 0));  // CREATE_NEW
  simwin::AddFault(Fault("CloseHandle", {}, ERROR_INVALID_HANDLE, 1));

  // Seven calls: an open and a close, a failed open, two creates and two closes.
  EXPECT_EQ(ERROR_SUCCESS, OpenKey("SYSTEM"));
  EXPECT_EQ(static_cast<LSTATUS>(kInjected), OpenKey("System\\Target"));
  HANDLE h = CreateFileA("C:\\a.txt", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  EXPECT_NE(INVALID_HANDLE_VALUE, h);
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(h)) << "a fault on the name alone";
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileA("C:\\b.txt", GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL));
  EXPECT_TRUE(CloseHandle(h)) << "the fault was used up; the handle stayed open";
  simwin::ClearFaults();
  EXPECT_EQ(ERROR_SUCCESS, OpenKey("SYSTEM"));  // and two with no fault armed
  EXPECT_TRUE(simwin::Calls().empty());

  simwin::SetCallRecordLimit(simwin::kDefaultCallRecordLimit);
  simwin::EnterCall("Mark", {});
  EXPECT_EQ(mark + 10, simwin::CallsOf("Mark").at(0).seq);
}

// Whether the record keeps the calls decides only whether their arguments are written out: the
// same calls under the same faults (on arguments, on the name alone, letting the first ones
// through, used up midway, one shadowing another) fail in the same places either way, and a
// kept record has every argument of every call, the failed ones too.
TEST_F(SimwinCalls, FaultsFireAtTheSameCallsWithTheRecordOnOrOff) {
  struct Outcome {
    bool ok;
    DWORD error;
    bool operator==(const Outcome& o) const { return ok == o.ok && error == o.error; }
  };
  auto run = [&](size_t limit) {
    simwin::ResetMachine(Dir());
    for (const char* name : {"other.txt", "Data.TXT", "new.txt"}) std::filesystem::remove(Dir() + "/C/" + name);
    simwin::ClearCalls();
    simwin::SetCallRecordLimit(limit);
    simwin::RegSetDword("HKLM\\SYSTEM\\Target", "V", 1);
    simwin::RegSetDword("HKLM\\SYSTEM\\Other", "V", 1);
    simwin::FaultSpec third = Fault("CreateFileA", {{"path", "c:\\DATA.txt"}}, kInjected, 2);
    third.skip = 2;
    simwin::AddFault(third);
    simwin::AddFault(Fault("CreateFileA", {{"disposition", "1"}}, 1001, 1));
    simwin::FaultSpec key = Fault("RegOpenKeyExA", {{"key", "HKLM\\system\\target"}}, 1002, 0);
    key.skip = 1;
    simwin::AddFault(key);
    simwin::FaultSpec close = Fault("CloseHandle", {}, ERROR_INVALID_HANDLE, 1);
    close.skip = 3;
    simwin::AddFault(close);
    std::vector<Outcome> outcomes;
    for (int i = 0; i < 8; ++i) {
      const char* path = i == 5 ? "C:\\new.txt" : i % 3 == 0 ? "C:\\other.txt" : "C:\\Data.TXT";
      const DWORD disposition = i == 5 ? CREATE_NEW : OPEN_ALWAYS;
      SetLastError(0);
      HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, disposition, 0, NULL);
      outcomes.push_back({h != INVALID_HANDLE_VALUE, GetLastError()});
      if (h != INVALID_HANDLE_VALUE) {
        SetLastError(0);
        const bool closed = CloseHandle(h) != FALSE;
        outcomes.push_back({closed, closed ? 0 : GetLastError()});
        if (!closed) CloseHandle(h);
      }
      const LSTATUS rc = OpenKey(i % 2 ? "SYSTEM\\Target" : "SYSTEM\\Other");
      outcomes.push_back({rc == ERROR_SUCCESS, static_cast<DWORD>(rc)});
    }
    simwin::ClearFaults();
    return std::make_pair(outcomes, simwin::Calls());
  };
  const auto recorded = run(simwin::kDefaultCallRecordLimit);
  const auto unrecorded = run(0);
  simwin::SetCallRecordLimit(simwin::kDefaultCallRecordLimit);
  ASSERT_EQ(recorded.first.size(), unrecorded.first.size());
  for (size_t i = 0; i < recorded.first.size(); ++i) {
    EXPECT_TRUE(recorded.first[i] == unrecorded.first[i])
        << "outcome " << i << ": " << recorded.first[i].error << " against " << unrecorded.first[i].error;
  }
  EXPECT_TRUE(unrecorded.second.empty());
  // Every kept call has the arguments it was made with, and the failed ones their codes.
  int injected = 0;
  for (const simwin::CallRecord& call : recorded.second) {
    if (call.api == "CreateFileA") {
      ASSERT_EQ(5u, call.args.size()) << call.seq;
      EXPECT_EQ("path", call.args[0].first);
      EXPECT_TRUE(call.args[0].second == "C:\\other.txt" || call.args[0].second == "C:\\Data.TXT" ||
                  call.args[0].second == "C:\\new.txt");
    } else if (call.api == "CloseHandle") {
      ASSERT_EQ(2u, call.args.size()) << call.seq;
      EXPECT_EQ("kind", call.args[1].first);
    } else if (call.api == "RegOpenKeyExA") {
      ASSERT_FALSE(call.args.empty()) << call.seq;
    }
    if (call.result == kInjected || call.result == 1001 || call.result == 1002) ++injected;
  }
  EXPECT_EQ(2 + 1 + 3, injected) << "two of the third open's, the CREATE_NEW's, the later key opens";
}

TEST_F(SimwinCalls, TheLimitOutlivesTheMachine) {
  simwin::SetCallRecordLimit(0);
  simwin::ResetMachine(Dir());
  OpenKey("SYSTEM");
  EXPECT_TRUE(simwin::Calls().empty());
  simwin::SetCallRecordLimit(simwin::kDefaultCallRecordLimit);
}

}  // namespace
}  // namespace simwintest
