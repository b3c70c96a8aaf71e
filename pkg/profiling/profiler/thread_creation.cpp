/*
 * Captures the creator's stack on the creating thread, then appends it to a fixed array under a
 * mutex; readers copy the array out under the same mutex. The total and the installed flag are
 * atomics outside it. The capture comes before the lock, so unwinding does not hold up other
 * creators.
 */
#include "pkg/profiling/profiler/thread_creation.h"

#include <atomic>
#include <mutex>

#include "pkg/profiling/profiler/stack_walk.h"

namespace kv::profiling {
namespace {

constexpr size_t kMaxRecords = 4096;

struct Records {
  std::mutex mutex;
  size_t count = 0;
  ThreadCreation records[kMaxRecords];
};

// Static storage: the wrapper may run before any constructor of this library did.
constinit Records g_records{};
std::atomic<int64_t> g_created{0};
std::atomic<bool> g_installed{false};

}  // namespace

void RecordThreadCreation(uintptr_t frame) {
  InitStackWalk();
  ThreadCreation record;
  record.depth = CaptureStackAbove(frame, record.stack, kCreationStackDepth);
  g_created.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(g_records.mutex);
  // Once the array is full, further creations raise only the total: after 5000 of them, 4096
  // records are kept and ThreadCreationCount returns 5000.
  if (g_records.count < kMaxRecords) g_records.records[g_records.count++] = record;
}

void MarkThreadHooksInstalled() { g_installed.store(true, std::memory_order_release); }
bool ThreadHooksInstalled() { return g_installed.load(std::memory_order_acquire); }

std::vector<ThreadCreation> ThreadCreations() {
  std::lock_guard lock(g_records.mutex);
  return std::vector<ThreadCreation>(g_records.records, g_records.records + g_records.count);
}

int64_t ThreadCreationCount() { return g_created.load(std::memory_order_relaxed); }

}  // namespace kv::profiling
