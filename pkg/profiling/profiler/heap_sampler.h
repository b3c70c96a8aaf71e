// Heap allocation sampling: the recording side of the operator new/delete replacement.
//
// The replacement (heap_hooks.cpp, linked into the program as an object) keeps a per-thread
// countdown of bytes and calls SampleAllocation when it runs out, about once per 512 KiB. A
// sampled allocation records its stack into a bucket shared by equal stacks and its address into
// a side table, so that its free can be credited to the same bucket. Only the sampled path takes a
// lock; the unsampled free path is one relaxed atomic load (MaybeSampled).
//
// All functions are thread-safe. None may be called from a signal handler.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv::profiling {

// Mean distance in bytes between two sampled allocations.
inline constexpr int64_t kHeapSampleRate = 524288;
inline constexpr int kHeapStackDepth = 48;

// Called with the allocation that exhausted the countdown and the frame address of the operator
// that made it. Records it (unless this thread is already inside the sampler) and returns the
// next countdown, drawn from an exponential distribution with mean kHeapSampleRate.
int64_t SampleAllocation(void* address, size_t size, uintptr_t frame);

namespace internal {
inline constexpr int kFilterBits = 20;
// One bit per hash slot: set while some live sampled allocation hashes there. 128 KiB, so that
// the check on every delete stays in cache. Bits change only under the sampler's lock.
extern std::atomic<uint64_t> g_heap_filter[(size_t{1} << kFilterBits) / 64];
inline size_t FilterSlot(const void* p) {
  return static_cast<size_t>((reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >>
                             (64 - kFilterBits));
}
}  // namespace internal

// False guarantees `address` is not a live sampled allocation: the bit of a sampled address is
// set before the allocation is returned, hence before any thread can free it.
inline bool MaybeSampled(const void* address) {
  const size_t slot = internal::FilterSlot(address);
  return (internal::g_heap_filter[slot / 64].load(std::memory_order_relaxed) >> (slot % 64)) & 1;
}
// Credits the free of a (possibly) sampled allocation to its bucket.
void RecordFree(void* address);

// Set by the replacement's static initialiser: heap profiles hold data only when it is linked in.
void MarkHeapHooksInstalled();
bool HeapHooksInstalled();

// One stack with the unsampled totals of what was allocated there and what of it was freed.
struct HeapBucket {
  int depth = 0;
  uintptr_t stack[kHeapStackDepth] = {};
  double alloc_objects = 0;
  double alloc_bytes = 0;
  double free_objects = 0;
  double free_bytes = 0;
};

std::vector<HeapBucket> SnapshotHeap();

}  // namespace kv::profiling
