#include "pkg/profiling/profiler/heap_sampler.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "pkg/profiling/profiler/stack_walk.h"

namespace kv::profiling {
namespace internal {
std::atomic<uint64_t> g_heap_filter[(size_t{1} << kFilterBits) / 64];
}  // namespace internal

namespace {

constexpr size_t kMaxBuckets = size_t{1} << 14;
constexpr size_t kBucketIndexSize = kMaxBuckets * 2;
constexpr size_t kLiveCapacity = size_t{1} << 18;

struct LiveEntry {
  uintptr_t address;  // 0: empty
  uint32_t bucket;
  uint64_t size;
  double scale;
};

// All tables are static arrays: the sampler must not allocate, since it runs inside operator new.
struct Tables {
  std::mutex mutex;
  size_t bucket_count = 0;
  HeapBucket buckets[kMaxBuckets];
  uint64_t bucket_hashes[kMaxBuckets];
  uint32_t bucket_index[kBucketIndexSize];  // bucket + 1; 0: empty
  size_t live_count = 0;
  LiveEntry live[kLiveCapacity];
  // Per filter slot, how many live entries hash there; the slot's bit is set while non-zero.
  uint32_t filter_counts[size_t{1} << internal::kFilterBits];
};

constinit Tables g_tables{};
std::atomic<bool> g_hooks_installed{false};

// Set while this thread is inside the sampler, so that allocations made by the sampler's own
// callees are not sampled (and cannot deadlock on the table lock).
constinit thread_local bool t_in_sampler = false;
constinit thread_local uint64_t t_rng = 0;

class SamplerGuard {
 public:
  SamplerGuard() { t_in_sampler = true; }
  ~SamplerGuard() { t_in_sampler = false; }
  SamplerGuard(const SamplerGuard&) = delete;
  SamplerGuard& operator=(const SamplerGuard&) = delete;
};

uint64_t NextRandom() {
  if (t_rng == 0) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    t_rng = (static_cast<uint64_t>(ts.tv_nsec) ^ reinterpret_cast<uintptr_t>(&t_rng)) | 1;
  }
  // xorshift64*
  t_rng ^= t_rng >> 12;
  t_rng ^= t_rng << 25;
  t_rng ^= t_rng >> 27;
  return t_rng * 0x2545F4914F6CDD1Dull;
}

int64_t NextCountdown() {
  const double u = static_cast<double>((NextRandom() >> 11) + 1) * 0x1.0p-53;  // (0, 1]
  const double distance = -std::log(u) * static_cast<double>(kHeapSampleRate);
  return distance < 1 ? 1 : static_cast<int64_t>(distance);
}

uint64_t HashStack(const uintptr_t* stack, int depth) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (int i = 0; i < depth; ++i) h = (h ^ stack[i]) * 0x100000001b3ull;
  return h;
}

// The bucket of this stack, created if new; kMaxBuckets when the table is full.
size_t BucketFor(const uintptr_t* stack, int depth) {
  Tables& t = g_tables;
  const uint64_t hash = HashStack(stack, depth);
  for (size_t i = hash % kBucketIndexSize;; i = (i + 1) % kBucketIndexSize) {
    const uint32_t entry = t.bucket_index[i];
    if (entry == 0) {
      if (t.bucket_count == kMaxBuckets) return kMaxBuckets;
      const size_t b = t.bucket_count++;
      t.bucket_hashes[b] = hash;
      t.buckets[b].depth = depth;
      for (int k = 0; k < depth; ++k) t.buckets[b].stack[k] = stack[k];
      t.bucket_index[i] = static_cast<uint32_t>(b + 1);
      return b;
    }
    const size_t b = entry - 1;
    if (t.bucket_hashes[b] == hash && t.buckets[b].depth == depth &&
        std::equal(stack, stack + depth, t.buckets[b].stack)) {
      return b;
    }
  }
}

size_t LiveSlot(uintptr_t address) {
  return static_cast<size_t>((address >> 4) * 0x9E3779B97F4A7C15ull) % kLiveCapacity;
}

void FilterAdd(uintptr_t address) {
  const size_t slot = internal::FilterSlot(reinterpret_cast<void*>(address));
  if (g_tables.filter_counts[slot]++ == 0) {
    internal::g_heap_filter[slot / 64].fetch_or(uint64_t{1} << (slot % 64), std::memory_order_relaxed);
  }
}

void FilterRemove(uintptr_t address) {
  const size_t slot = internal::FilterSlot(reinterpret_cast<void*>(address));
  if (--g_tables.filter_counts[slot] == 0) {
    internal::g_heap_filter[slot / 64].fetch_and(~(uint64_t{1} << (slot % 64)),
                                                 std::memory_order_relaxed);
  }
}

void CreditFree(const LiveEntry& e) {
  HeapBucket& b = g_tables.buckets[e.bucket];
  b.free_objects += e.scale;
  b.free_bytes += e.scale * static_cast<double>(e.size);
  FilterRemove(e.address);
}

// Removes the entry at `slot`, shifting later entries of its probe run back (linear probing).
void EraseLive(size_t slot) {
  Tables& t = g_tables;
  t.live[slot].address = 0;
  --t.live_count;
  for (size_t next = (slot + 1) % kLiveCapacity; t.live[next].address != 0;
       next = (next + 1) % kLiveCapacity) {
    const size_t home = LiveSlot(t.live[next].address);
    // Move the entry into the hole unless its home lies cyclically in (slot, next].
    const bool home_after_hole = slot <= next ? (home > slot && home <= next) : (home > slot || home <= next);
    if (home_after_hole) continue;
    t.live[slot] = t.live[next];
    t.live[next].address = 0;
    slot = next;
  }
}

void InsertLive(uintptr_t address, uint32_t bucket, uint64_t size, double scale) {
  Tables& t = g_tables;
  size_t slot = LiveSlot(address);
  while (t.live[slot].address != 0 && t.live[slot].address != address) slot = (slot + 1) % kLiveCapacity;
  if (t.live[slot].address == address) {
    // A stale entry: its free happened while this thread's sampler was busy.
    CreditFree(t.live[slot]);
    --t.live_count;
  }
  t.live[slot] = LiveEntry{address, bucket, size, scale};
  ++t.live_count;
  FilterAdd(address);
}

void Record(void* address, size_t size, uintptr_t frame) {
  uintptr_t stack[kHeapStackDepth];
  const int depth = CaptureStackAbove(frame, stack, kHeapStackDepth);
  const double s = static_cast<double>(size == 0 ? 1 : size);
  const double scale = 1.0 / (1.0 - std::exp(-s / static_cast<double>(kHeapSampleRate)));
  std::lock_guard lock(g_tables.mutex);
  if (g_tables.live_count >= kLiveCapacity * 3 / 4) return;  // full: drop rather than probe long
  const size_t b = BucketFor(stack, depth);
  if (b == kMaxBuckets) return;
  g_tables.buckets[b].alloc_objects += scale;
  g_tables.buckets[b].alloc_bytes += scale * s;
  InsertLive(reinterpret_cast<uintptr_t>(address), static_cast<uint32_t>(b), static_cast<uint64_t>(s), scale);
}

}  // namespace

int64_t SampleAllocation(void* address, size_t size, uintptr_t frame) {
  if (t_in_sampler) return NextCountdown();
  SamplerGuard guard;
  // A thread's first countdown starts at zero: its first allocation only draws a real one.
  const bool first = t_rng == 0;
  const int64_t next = NextCountdown();
  if (!first && address != nullptr) {
    InitStackWalk();
    Record(address, size, frame);
  }
  return next;
}

void RecordFree(void* address) {
  if (t_in_sampler || address == nullptr) return;
  SamplerGuard guard;
  const auto key = reinterpret_cast<uintptr_t>(address);
  std::lock_guard lock(g_tables.mutex);
  for (size_t slot = LiveSlot(key); g_tables.live[slot].address != 0; slot = (slot + 1) % kLiveCapacity) {
    if (g_tables.live[slot].address == key) {
      CreditFree(g_tables.live[slot]);
      EraseLive(slot);
      return;
    }
  }
}

void MarkHeapHooksInstalled() { g_hooks_installed.store(true, std::memory_order_release); }
bool HeapHooksInstalled() { return g_hooks_installed.load(std::memory_order_acquire); }

std::vector<HeapBucket> SnapshotHeap() {
  SamplerGuard guard;
  std::vector<HeapBucket> out;
  size_t count = 0;
  {
    std::lock_guard lock(g_tables.mutex);
    count = g_tables.bucket_count;
  }
  // Reserved outside the lock; buckets added meanwhile are left for the next snapshot.
  out.reserve(count);
  std::lock_guard lock(g_tables.mutex);
  for (size_t i = 0; i < count; ++i) out.push_back(g_tables.buckets[i]);
  return out;
}

}  // namespace kv::profiling
