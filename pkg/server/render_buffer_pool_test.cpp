/*
 * Checks the pool's promises: buffers come back empty, oversized ones are dropped, a finished
 * thread's buffers reach other threads, and no buffer has two owners at once. The single-threaded
 * tests rely on the thread's free list being last in, first out. The counters are per thread and
 * keep growing across tests, so the tests compare differences, not totals.
 */
#include "pkg/server/render_buffer_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kv::server {
namespace {

TEST(RenderBufferPool, ReleasedBufferComesBackEmptyWithItsCapacity) {
  std::unique_ptr<std::string> buffer = RenderBufferPool::Take();
  ASSERT_NE(buffer, nullptr);
  EXPECT_TRUE(buffer->empty());
  buffer->assign(3000, 'x');
  const std::string* address = buffer.get();
  const size_t capacity = buffer->capacity();
  RenderBufferPool::Release(std::move(buffer));

  std::unique_ptr<std::string> again = RenderBufferPool::Take();
  // Release pushes onto the back of this thread's list and Take pops from the back, so the very
  // same object returns.
  EXPECT_EQ(again.get(), address);
  EXPECT_TRUE(again->empty());
  EXPECT_GE(again->capacity(), capacity);
  RenderBufferPool::Release(std::move(again));
}

TEST(RenderBufferPool, OversizedBufferIsFreedNotKept) {
  std::unique_ptr<std::string> big = RenderBufferPool::Take();
  // One byte past the limit, 1048577 in all, forces a capacity above kMaxKeptCapacity, and Release
  // then lets the buffer be destroyed.
  big->assign(RenderBufferPool::kMaxKeptCapacity + 1, 'x');
  RenderBufferPool::Release(std::move(big));

  std::unique_ptr<std::string> next = RenderBufferPool::Take();
  EXPECT_LE(next->capacity(), RenderBufferPool::kMaxKeptCapacity);
  RenderBufferPool::Release(std::move(next));
}

TEST(RenderBufferPool, PooledBufferReleasesOnScopeExit) {
  const auto before = RenderBufferPool::ThisThreadCounters();
  {
    PooledBuffer pooled;
    pooled.bytes() = "content";
  }
  const auto after = RenderBufferPool::ThisThreadCounters();
  EXPECT_EQ(after.taken - before.taken, 1u);
  EXPECT_EQ(after.released - before.released, 1u);
  // Most recently released comes first, so this is the buffer that held "content"; being empty
  // shows that Release cleared it.
  PooledBuffer next;
  EXPECT_TRUE(next.bytes().empty());
}

TEST(RenderBufferPool, BuffersOfAFinishedThreadAreReusedByOthers) {
  std::set<const std::string*> released_by_first;
  std::thread first([&] {
    std::vector<std::unique_ptr<std::string>> held;
    // Holding all three at once makes them distinct objects; taking and releasing in turn would
    // reuse one.
    for (int i = 0; i < 3; ++i) held.push_back(RenderBufferPool::Take());
    for (auto& buffer : held) {
      buffer->assign("left behind");
      released_by_first.insert(buffer.get());
      RenderBufferPool::Release(std::move(buffer));
    }
  });
  // Thread-local objects are destroyed before join returns, so the first thread's list has already
  // moved to the global list when the second thread starts.
  first.join();

  const std::string* reused = nullptr;
  bool empty = false;
  std::thread second([&] {
    // A new thread's own list is empty, so this Take has to go to the global list.
    std::unique_ptr<std::string> buffer = RenderBufferPool::Take();
    // The address is kept for comparison and is not dereferenced after the buffer is released.
    reused = buffer.get();
    empty = buffer->empty();
    RenderBufferPool::Release(std::move(buffer));
  });
  second.join();
  EXPECT_EQ(released_by_first.count(reused), 1u);
  EXPECT_TRUE(empty);
}

// Many threads take, fill, check and release; some buffers travel to another thread before they
// are released. A buffer handed to two renders at once shows up as foreign content.
TEST(RenderBufferPool, ConcurrentTakeAndReleaseNeverShareABuffer) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  std::mutex handoff_mutex;
  std::deque<std::unique_ptr<std::string>> handoff;
  std::atomic<int> foreign_content{0};
  std::atomic<int> not_empty_on_take{0};
  std::atomic<uint64_t> taken{0};
  std::atomic<uint64_t> released{0};

  // Each round takes one to three buffers, fills them, yields so that other threads can
  // interleave, then verifies the content before giving the buffers up.
  auto worker = [&](int id) {
    const auto before = RenderBufferPool::ThisThreadCounters();
    const std::string mark = "thread-" + std::to_string(id) + ";";
    for (int round = 0; round < kRounds; ++round) {
      std::vector<std::unique_ptr<std::string>> held;
      const int count = 1 + round % 3;
      for (int i = 0; i < count; ++i) {
        held.push_back(RenderBufferPool::Take());
        if (!held.back()->empty()) not_empty_on_take.fetch_add(1);
        for (int r = 0; r <= round % 7; ++r) held.back()->append(mark);
      }
      std::this_thread::yield();
      for (auto& buffer : held) {
        // In round 8 the inner loop appends the mark 8 % 7 + 1 = 2 times, so 18 bytes are
        // expected. Marks are equally long for ids 0 to 7, so size alone cannot tell threads
        // apart; the prefix comparison does.
        const size_t expected = mark.size() * static_cast<size_t>(round % 7 + 1);
        if (buffer->size() != expected || buffer->compare(0, mark.size(), mark) != 0) {
          foreign_content.fetch_add(1);
        }
      }
      // Every fifth round parks one buffer for some thread to release, which may be this one.
      if (round % 5 == 0) {
        std::lock_guard<std::mutex> lock(handoff_mutex);
        handoff.push_back(std::move(held.back()));
        held.pop_back();
      }
      {
        std::unique_ptr<std::string> from_other;
        {
          std::lock_guard<std::mutex> lock(handoff_mutex);
          if (!handoff.empty() && round % 2 == 0) {
            from_other = std::move(handoff.front());
            handoff.pop_front();
          }
        }
        // Released outside the handoff lock, so the pool's own locking is exercised without that
        // mutex serialising the threads.
        if (from_other) RenderBufferPool::Release(std::move(from_other));
      }
      for (auto& buffer : held) RenderBufferPool::Release(std::move(buffer));
    }
    const auto after = RenderBufferPool::ThisThreadCounters();
    // A buffer can be taken on one thread and released on another, so a single thread's counts
    // need not match; only the sums over all threads do.
    taken.fetch_add(after.taken - before.taken);
    released.fetch_add(after.released - before.released);
  };

  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; ++id) threads.emplace_back(worker, id);
  for (auto& thread : threads) thread.join();
  const auto main_before = RenderBufferPool::ThisThreadCounters();
  // Buffers still parked when the workers end are released here on the main thread, and its share
  // is added so the totals can balance.
  for (auto& buffer : handoff) RenderBufferPool::Release(std::move(buffer));
  released.fetch_add(RenderBufferPool::ThisThreadCounters().released - main_before.released);

  EXPECT_EQ(foreign_content.load(), 0);
  EXPECT_EQ(not_empty_on_take.load(), 0);
  EXPECT_EQ(taken.load(), released.load());
  uint64_t expected_per_thread = 0;
  // Rounds cycle through 1, 2 and 3 buffers: 3000 rounds make 1000 * 6 = 6000 takes per thread,
  // 48000 for eight.
  for (int round = 0; round < kRounds; ++round) expected_per_thread += 1 + round % 3;
  EXPECT_EQ(taken.load(), expected_per_thread * kThreads);
}

}  // namespace
}  // namespace kv::server
