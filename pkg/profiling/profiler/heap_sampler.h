// Heap allocation sampling: the recording side of the allocation hooks.
//
// The hooks (heap_hooks.cpp, linked into the program as an object) keep a per-thread countdown
// of bytes and, when it runs out (about once per 512 KiB), allocate that block with a
// SampledHeader right below the address they hand out and record it here. A sampled block's
// stack goes into a bucket shared by equal stacks; the header names the bucket, so that the
// block's free is credited there without a lookup, and the free path of every other block costs
// one compare (SampledHeaderOf). Only recording takes a lock.
//
// All functions are thread-safe. None may be called from a signal handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv::profiling {

// Mean distance in bytes between two sampled allocations.
inline constexpr int64_t kHeapSampleRate = 524288;
inline constexpr int kHeapStackDepth = 48;

// The 32 bytes right below a sampled block. `tag` takes the place of the word the C library keeps
// below every block it hands out, the size of the block's chunk: chunk sizes are multiples of 16,
// so no size has bit 3 set, and kSampledTag (which has) is never found below a block of the C
// library's. It fits a sign-extended 32-bit immediate, so the test is a single compare.
struct SampledHeader {
  void* base;       // what the C library returned, the address to give back to it
  uint64_t size;    // the bytes asked for
  uint32_t bucket;  // the bucket the allocation was credited to; kNoBucket: none
  float scale;      // how many allocations the sample stands for, as credited
  uintptr_t tag;    // kSampledTag
};
static_assert(sizeof(SampledHeader) == 32);
inline constexpr uintptr_t kSampledTag = static_cast<uintptr_t>(0xffffffffa110c8edull);
inline constexpr uint32_t kNoBucket = UINT32_MAX;

// The header of `block` when it is a sampled block, else nullptr. `block` is not null and was
// handed out by the hooks (or the C library).
inline SampledHeader* SampledHeaderOf(void* block) {
  SampledHeader* header = static_cast<SampledHeader*>(block) - 1;
  return header->tag == kSampledTag ? header : nullptr;
}

// Called when this thread's countdown ran out: the next countdown, drawn from an exponential
// distribution with mean kHeapSampleRate. `record` says whether the allocation at hand is to be
// sampled: not for a thread's first draw (its countdown starts at zero) and not for an
// allocation made inside the sampler.
int64_t NextSampleCountdown(bool& record);

// Records the sampled allocation whose header (base, size, tag filled in) is `header`, and sets
// its bucket. `frame` is a frame record on this thread's stack whose return address is the call
// site of the allocation: the recorded stack starts there.
void RecordAllocation(SampledHeader* header, uintptr_t frame);

// Credits the free of a sampled block to its bucket. The block is still allocated.
void RecordFree(const SampledHeader& header);

// Set by the hooks' static initialiser: heap profiles hold data only when they are linked in.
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
