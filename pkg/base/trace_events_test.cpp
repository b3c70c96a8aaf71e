/*
 * Drives the event sites and the recorder together and inspects the recording that StopRecording
 * returns. The recorder's state is global to the process, so each test stops what it started; a
 * recording left running would make the next StartRecording return false. The cases cover the off
 * state, ended threads, a spent budget, request fields and truncated text.
 */
#include "pkg/base/trace_events.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace kv::trace {
namespace {

size_t CountNamed(const Recording& r, std::string_view name) {
  return static_cast<size_t>(
      std::count_if(r.events.begin(), r.events.end(), [&](const Event& e) { return e.name == name; }));
}

TEST(TraceEvents, NothingIsRecordedWhileOff) {
  EXPECT_FALSE(Enabled());
  Instant("before");
  ASSERT_TRUE(StartRecording());
  Instant("during");
  const Recording r = StopRecording();
  Instant("after");
  EXPECT_EQ(CountNamed(r, "before"), 0u);
  EXPECT_EQ(CountNamed(r, "during"), 1u);
  ASSERT_TRUE(StartRecording());
  // Nothing was written in this recording, so the thread's buffer still carries the older
  // generation and StopRecording skips it.
  const Recording next = StopRecording();
  EXPECT_EQ(CountNamed(next, "after"), 0u);
  EXPECT_EQ(CountNamed(next, "during"), 0u) << "a new recording starts empty";
}

TEST(TraceEvents, OneRecordingAtATime) {
  ASSERT_TRUE(StartRecording());
  EXPECT_FALSE(StartRecording());
  (void)StopRecording();
  EXPECT_TRUE(StopRecording().events.empty());
}

TEST(TraceEvents, EventsOfEndedThreadsAreKeptWithTheirThreadIds) {
  ASSERT_TRUE(StartRecording());
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([] {
      Begin("work", "test");
      Counter("queue", 3);
      End();
    });
  }
  for (auto& t : threads) t.join();
  // A thread started after the others ended may take over a released buffer.
  std::thread([] { Instant("late"); }).join();
  const int64_t start = NowNanos();
  Complete("span", start, "test");
  const Recording r = StopRecording();
  // End stores an empty name, so each worker adds one "work" event, not two.
  EXPECT_EQ(CountNamed(r, "work"), 4u);
  EXPECT_EQ(CountNamed(r, "late"), 1u);
  EXPECT_EQ(CountNamed(r, "queue"), 4u);
  // Six threads write here: four workers, the late one and this one. The kernel may give an ended
  // thread's id to a later thread, and thread_ids holds an id once, so the bound leaves room for
  // one repeat.
  EXPECT_GE(r.thread_ids.size(), 5u);
  for (const Event& e : r.events) {
    if (e.name == "queue") {
      EXPECT_EQ(e.value, 3);
    }
    if (e.name == "span") {
      EXPECT_EQ(e.phase, 'X');
      EXPECT_GE(e.dur_ns, 0);
    }
    EXPECT_NE(e.tid, 0);
  }
  EXPECT_GE(r.stop_ns, start);
}

// More events than the budget holds: the thread keeps what fits, then loses the rest, and the
// recording says where the loss began; a thread that arrives after the budget is spent loses
// its own events under its own id. The next recording has the whole budget again.
TEST(TraceEvents, ASpentBudgetIsALossOnTheThreadWhereItBegan) {
  ASSERT_TRUE(StartRecording());
  constexpr int64_t kMany = 400000;  // about 22 MB of events: more than the budget
  for (int64_t i = 0; i < kMany; ++i) Instant("tick");
  const auto me = static_cast<int32_t>(::syscall(SYS_gettid));
  int32_t latecomer = 0;
  std::thread([&latecomer] {
    latecomer = static_cast<int32_t>(::syscall(SYS_gettid));
    Instant("late");
  }).join();
  const Recording r = StopRecording();

  // With a 48-byte header, "tick" and "kv" make 54 bytes, aligned to 56. A block of 16384 bytes
  // holds 292 such records and the budget 1024 blocks, so 299008 events fit and the other 100992
  // are dropped.
  const auto kept = static_cast<int64_t>(CountNamed(r, "tick"));
  EXPECT_GT(kept, 250000) << "the budget holds most of them";
  ASSERT_EQ(r.losses.size(), 2u);
  // Losses are listed in the order of the buffers, not of time, so the thread id tells them apart.
  const Loss& mine = r.losses[0].tid == me ? r.losses[0] : r.losses[1];
  const Loss& late = r.losses[0].tid == me ? r.losses[1] : r.losses[0];
  EXPECT_EQ(mine.tid, me);
  EXPECT_EQ(kept + mine.count, kMany);
  EXPECT_EQ(late.tid, latecomer);
  EXPECT_EQ(late.count, 1);
  EXPECT_EQ(r.dropped, mine.count + 1);
  int64_t last_kept = 0;
  for (const Event& e : r.events) last_kept = std::max(last_kept, e.ts_ns);
  // first_ns is the timestamp of the first dropped event; two clock readings may be equal, so
  // equality has to pass.
  EXPECT_GE(mine.first_ns, last_kept) << "loss begins after the last event kept";

  ASSERT_TRUE(StartRecording());
  // At 56 bytes each these events need four blocks, which are to be had only because
  // StartRecording refills the spent budget.
  for (int i = 0; i < 1000; ++i) Instant("again");
  const Recording next = StopRecording();
  EXPECT_EQ(CountNamed(next, "again"), 1000u);
  EXPECT_TRUE(next.losses.empty());
}

TEST(TraceEvents, ARequestKeepsItsArgs) {
  ASSERT_TRUE(StartRecording());
  const int64_t start = NowNanos();
  Request(start, "http", {.method = "POST", .path = "/a/b", .status = 404, .bytes_in = 12, .bytes_out = 345});
  Request(start, "http", {.method = "GET", .path = std::string(5000, 'p'), .status = 200});
  const Recording r = StopRecording();
  ASSERT_EQ(r.events.size(), 2u);
  const Event& e = r.events[0];
  EXPECT_EQ(e.name, "request");
  EXPECT_EQ(e.phase, 'X');
  EXPECT_GE(e.ts_ns, start);
  EXPECT_GE(e.dur_ns, 0);
  EXPECT_TRUE(e.is_request);
  EXPECT_EQ(e.method, "POST");
  EXPECT_EQ(e.path, "/a/b");
  EXPECT_EQ(e.status, 404);
  EXPECT_EQ(e.bytes_in, 12u);
  EXPECT_EQ(e.bytes_out, 345u);
  EXPECT_EQ(r.events[1].path, std::string(kMaxPathBytes, 'p'));
}

TEST(TraceEvents, LongNamesAreTruncatedNotOverrun) {
  ASSERT_TRUE(StartRecording());
  // The record header keeps each of these lengths in one byte, where an uncut 500 would turn into
  // 244; the cut to 63 comes before the length is stored.
  Instant(std::string(500, 'n'), std::string(100, 'c'));
  const Recording r = StopRecording();
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].name, std::string(kMaxNameBytes, 'n'));
  EXPECT_EQ(r.events[0].category, std::string(kMaxNameBytes, 'c'));
  EXPECT_FALSE(r.events[0].is_request);
}

}  // namespace
}  // namespace kv::trace
