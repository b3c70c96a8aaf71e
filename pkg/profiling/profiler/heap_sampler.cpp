#include "pkg/profiling/profiler/heap_sampler.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "pkg/profiling/profiler/stack_walk.h"

namespace kv::profiling {
namespace {

constexpr size_t kMaxBuckets = size_t{1} << 14;
constexpr size_t kBucketIndexSize = kMaxBuckets * 2;

// All tables are static arrays: the sampler must not allocate, since it runs inside malloc.
struct Tables {
  std::mutex mutex;
  size_t bucket_count = 0;
  HeapBucket buckets[kMaxBuckets];
  uint64_t bucket_hashes[kMaxBuckets];
  uint32_t bucket_index[kBucketIndexSize];  // bucket + 1; 0: empty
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

// How many allocations a sample of `size` bytes stands for: a block of s bytes is sampled with
// probability 1 - exp(-s / rate). Kept in the block's header as a float, and credited as that
// float, so that a free subtracts exactly what its allocation added.
double CountedBytes(uint64_t size) { return size == 0 ? 1 : static_cast<double>(size); }
float Scale(uint64_t size) {
  const double sampled = 1.0 - std::exp(-CountedBytes(size) / static_cast<double>(kHeapSampleRate));
  return static_cast<float>(1.0 / sampled);
}

}  // namespace

int64_t NextSampleCountdown(bool& record) {
  // A thread's first countdown starts at zero: its first allocation only draws a real one.
  record = !t_in_sampler && t_rng != 0;
  return NextCountdown();
}

void RecordAllocation(SampledHeader* header, uintptr_t frame) {
  if (t_in_sampler) return;
  SamplerGuard guard;
  InitStackWalk();
  uintptr_t stack[kHeapStackDepth];
  const int depth = CaptureHeapStack(frame, stack, kHeapStackDepth);
  header->scale = Scale(header->size);
  const double scale = header->scale;
  std::lock_guard lock(g_tables.mutex);
  const size_t b = BucketFor(stack, depth);
  if (b == kMaxBuckets) return;  // full: the block stays unrecorded
  g_tables.buckets[b].alloc_objects += scale;
  g_tables.buckets[b].alloc_bytes += scale * CountedBytes(header->size);
  header->bucket = static_cast<uint32_t>(b);
}

// Nothing that holds the table lock frees memory, so this cannot wait on its own thread.
void RecordFree(const SampledHeader& header) {
  if (header.bucket == kNoBucket) return;
  const double scale = header.scale;
  std::lock_guard lock(g_tables.mutex);
  HeapBucket& b = g_tables.buckets[header.bucket];
  b.free_objects += scale;
  b.free_bytes += scale * CountedBytes(header.size);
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
