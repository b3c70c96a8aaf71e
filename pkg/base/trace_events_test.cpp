#include "pkg/base/trace_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace kv::trace {
namespace {

size_t CountNamed(const Recording& r, std::string_view name) {
  return static_cast<size_t>(std::count_if(r.events.begin(), r.events.end(),
                                           [&](const Event& e) { return e.name == name; }));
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
  EXPECT_EQ(CountNamed(r, "work"), 4u);
  EXPECT_EQ(CountNamed(r, "late"), 1u);
  EXPECT_EQ(CountNamed(r, "queue"), 4u);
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

TEST(TraceEvents, AFullBufferDropsAndCounts) {
  ASSERT_TRUE(StartRecording());
  constexpr int kMany = 20000;  // more than one thread's buffer holds
  for (int i = 0; i < kMany; ++i) Instant("tick");
  const Recording r = StopRecording();
  EXPECT_GT(r.dropped, 0);
  EXPECT_EQ(static_cast<int64_t>(CountNamed(r, "tick")) + r.dropped, kMany);
}

TEST(TraceEvents, LongNamesAreTruncatedNotOverrun) {
  ASSERT_TRUE(StartRecording());
  Instant(std::string(500, 'n'), std::string(100, 'c'));
  const Recording r = StopRecording();
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_LT(r.events[0].name.size(), 64u);
  EXPECT_EQ(r.events[0].name.find_first_not_of('n'), std::string::npos);
  EXPECT_LT(r.events[0].category.size(), 20u);
}

}  // namespace
}  // namespace kv::trace
