// Events and overlapped requests: manual- and auto-reset events, ReadFile and WriteFile with an
// OVERLAPPED at its offset, GetOverlappedResult on completed and unfinished requests, and the end
// of a file. A request may complete at once or pend (Windows decides, per file system and
// cache); the tests accept both and check what GetOverlappedResult gives afterwards.
#include <cstring>

#include "tests/conformance/ConformanceSupport.h"

namespace conformance {
namespace {

using ConformanceEvents = ConformanceTest;

bool Signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

TEST_F(ConformanceEvents, ManualResetStaysSetAutoResetReleasesOneWait) {
  HANDLE manual = CreateEventA(NULL, TRUE, FALSE, NULL);
  HANDLE automatic = CreateEventA(NULL, FALSE, TRUE, NULL);
  ASSERT_NE(nullptr, manual);
  ASSERT_NE(nullptr, automatic);

  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(manual, 0));
  EXPECT_TRUE(SetEvent(manual));
  EXPECT_TRUE(Signalled(manual));
  EXPECT_TRUE(Signalled(manual)) << "a wait leaves a manual-reset event set";
  EXPECT_TRUE(ResetEvent(manual));
  EXPECT_FALSE(Signalled(manual));

  EXPECT_TRUE(Signalled(automatic)) << "created set";
  EXPECT_FALSE(Signalled(automatic)) << "the wait cleared it";

  SetLastError(kUntouched);
  EXPECT_FALSE(SetEvent(NULL));
  EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);
  SetLastError(kUntouched);
  EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(NULL, 0));
  EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);

  EXPECT_TRUE(CloseHandle(manual));
  EXPECT_TRUE(CloseHandle(automatic));
}

// An event made after others were closed (the last one left set, or not) is as it was asked
// for, whatever the closed ones were: its own initial state and its own kind of reset.
TEST_F(ConformanceEvents, ANewEventIsAsAskedWhateverWasClosedBeforeIt) {
  for (BOOL closedManual : {TRUE, FALSE}) {
    for (BOOL closedLeftSet : {TRUE, FALSE}) {
      for (BOOL manual : {TRUE, FALSE}) {
        for (BOOL initiallySet : {TRUE, FALSE}) {
          SCOPED_TRACE(testing::Message() << "closed manual " << closedManual << " left set " << closedLeftSet
                                          << ", new manual " << manual << " initially set " << initiallySet);
          HANDLE closed = CreateEventA(NULL, closedManual, FALSE, NULL);
          ASSERT_NE(nullptr, closed);
          if (closedLeftSet) {
            EXPECT_TRUE(SetEvent(closed));
          }
          EXPECT_TRUE(CloseHandle(closed));

          HANDLE event = CreateEventA(NULL, manual, initiallySet, NULL);
          ASSERT_NE(nullptr, event);
          EXPECT_EQ(initiallySet != FALSE, Signalled(event));
          EXPECT_TRUE(SetEvent(event));
          EXPECT_TRUE(Signalled(event));
          EXPECT_EQ(manual != FALSE, Signalled(event)) << "a wait clears only an auto-reset event";
          EXPECT_TRUE(CloseHandle(event));
        }
      }
    }
  }
}

// A file opened for overlapped I/O (or not), an event for its requests.
class ConformanceOverlapped : public ConformanceTest, public ::testing::WithParamInterface<DWORD> {
 protected:
  void SetUp() override {
    ConformanceTest::SetUp();
    file_ = CreateFileA(PathOf("data.bin").c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL | GetParam(), NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, file_);
    event_ = CreateEventA(NULL, TRUE, FALSE, NULL);
    ASSERT_NE(nullptr, event_);
  }
  void TearDown() override {
    if (event_) CloseHandle(event_);
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    ConformanceTest::TearDown();
  }
  OVERLAPPED At(DWORD offset) {
    OVERLAPPED o;
    std::memset(&o, 0, sizeof o);
    o.Offset = offset;
    o.hEvent = event_;
    return o;
  }
  // The result of a request that returned `ok`: what GetOverlappedResult gives once it is done.
  struct Done {
    BOOL ok;
    DWORD error;  // of the call, or of GetOverlappedResult when the call pended
    DWORD bytes;
  };
  Done Finish(BOOL ok, OVERLAPPED* o) {
    DWORD error = ok ? 0 : GetLastError();
    if (!ok && error != ERROR_IO_PENDING) return Done{FALSE, error, 0};
    DWORD bytes = 0xDEAD;
    SetLastError(kUntouched);
    const BOOL done = GetOverlappedResult(file_, o, &bytes, TRUE);
    return Done{done, done ? 0 : GetLastError(), bytes};
  }

  HANDLE file_ = INVALID_HANDLE_VALUE;
  HANDLE event_ = NULL;
};

TEST_P(ConformanceOverlapped, RequestsUseTheirOffsetAndSetTheirEvent) {
  const char kText[] = "0123456789";
  OVERLAPPED write = At(0);
  Done w = Finish(WriteFile(file_, kText, 10, NULL, &write), &write);
  ASSERT_TRUE(w.ok) << w.error;
  EXPECT_EQ(10u, w.bytes);
  EXPECT_TRUE(Signalled(event_));
  // A completed request answers again, without waiting.
  DWORD bytes = 0xDEAD;
  EXPECT_TRUE(GetOverlappedResult(file_, &write, &bytes, FALSE));
  EXPECT_EQ(10u, bytes);

  ASSERT_TRUE(ResetEvent(event_));
  CanaryBuffer buffer(32);
  OVERLAPPED read = At(4);
  Done r = Finish(ReadFile(file_, buffer.data(), buffer.size(), NULL, &read), &read);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(6u, r.bytes) << "from offset 4 to the end";
  EXPECT_EQ(Bytes("456789", 6), buffer.Head(6));
  EXPECT_TRUE(buffer.UntouchedFrom(6));
  EXPECT_TRUE(Signalled(event_));
}

TEST_P(ConformanceOverlapped, ReadAtTheEndOfTheFileIsHandleEof) {
  OVERLAPPED write = At(0);
  ASSERT_TRUE(Finish(WriteFile(file_, "abc", 3, NULL, &write), &write).ok);
  CanaryBuffer buffer(8);
  OVERLAPPED read = At(3);
  SetLastError(kUntouched);
  Done r = Finish(ReadFile(file_, buffer.data(), buffer.size(), NULL, &read), &read);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(static_cast<DWORD>(ERROR_HANDLE_EOF), r.error);
  EXPECT_TRUE(buffer.UntouchedFrom(0));
  // Asked again, the finished request gives the same error and no bytes.
  DWORD bytes = 0xDEAD;
  SetLastError(kUntouched);
  EXPECT_FALSE(GetOverlappedResult(file_, &read, &bytes, FALSE));
  EXPECT_LAST_ERROR(ERROR_HANDLE_EOF);
  EXPECT_EQ(0u, bytes);
}

TEST_P(ConformanceOverlapped, UnfinishedRequestIsIncompleteWithoutAWait) {
  OVERLAPPED o = At(0);
  o.Internal = STATUS_PENDING;
  DWORD bytes = 0;
  SetLastError(kUntouched);
  EXPECT_FALSE(GetOverlappedResult(file_, &o, &bytes, FALSE));
  EXPECT_LAST_ERROR(ERROR_IO_INCOMPLETE);
}

INSTANTIATE_TEST_SUITE_P(Handles, ConformanceOverlapped, ::testing::Values(DWORD{FILE_FLAG_OVERLAPPED}, DWORD{0}),
                         [](const ::testing::TestParamInfo<DWORD>& info) {
                           return std::string(info.param ? "Overlapped" : "Synchronous");
                         });

}  // namespace
}  // namespace conformance
