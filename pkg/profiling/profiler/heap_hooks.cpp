// The replacement of the global operator new/delete family and the interposition of the C
// library's malloc family, both feeding the heap sampler.
//
// Linked into the program as an object file (the kv_profiling_heap object library): a static
// archive member holding only replacement functions would never be pulled in. Defined in the
// executable, malloc, free and the rest interpose the C library's for every object of the
// process (the C library itself and libdw, libcurl and the YAML reader included), so that what
// they allocate is sampled too. Allocation itself is the C library's: each function forwards to
// its __libc_ entry point, which needs no dlsym (dlsym allocates, and would come back here).
// Built with -fno-plt, so that those are called through the global offset table, which the
// loader fills before any code runs: no PLT stub, no lazy binding inside an allocation.
//
// The common paths are frameless and end in a tail call of the C library's function: an
// allocation subtracts its size from this thread's countdown and compares; a free compares the
// word below the block with the sampled tag (heap_sampler.h). Only an allocation whose countdown
// ran out, and the free of a block sampled that way, leave them. A sampled block carries its
// SampledHeader below the address handed out; the C library's own block begins at its `base`.
// Built empty under the sanitizers, whose runtimes replace all of these.
#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include "pkg/profiling/profiler/heap_sampler.h"

#if !defined(KV_PROFILING_NO_HEAP_HOOKS)

// The C library's own allocator (glibc exports these for allocators that wrap it).
extern "C" {
void* __libc_malloc(size_t size) noexcept;
void* __libc_calloc(size_t count, size_t size) noexcept;
void* __libc_realloc(void* p, size_t size) noexcept;
void __libc_free(void* p) noexcept;
void* __libc_memalign(size_t alignment, size_t size) noexcept;
void* __libc_valloc(size_t size) noexcept;
void* __libc_pvalloc(size_t size) noexcept;
}

namespace {

using kv::profiling::SampledHeader;
using kv::profiling::SampledHeaderOf;

// Bytes left before this thread's next sampled allocation. Zero at first, so that the first
// allocation of a thread draws the real distance. Constant-initialised and defined in the
// executable, so in its own thread-local block at a fixed offset from %fs: no call, no lookup.
constinit thread_local int64_t t_countdown = 0;

// Subtracts an allocation of `n` bytes; true while no sample is due. On x86-64 one subtraction
// in place whose flags give the answer (the compiler loads, subtracts, stores and tests).
inline bool CountdownLeft(size_t n) {
#if defined(__x86_64__)
  bool left;
  asm("subq %[n], %[countdown]" : [countdown] "+m"(t_countdown), "=@ccg"(left) : [n] "r"(n) : "cc");
  return __builtin_expect(left, 1);
#else
  return __builtin_expect((t_countdown -= static_cast<int64_t>(n)) > 0, 1);
#endif
}

// The frame record of the function that uses it. The out-of-line halves below are tail-called
// from frameless entry points, so the return address of their record is the call site of malloc
// (or new) itself: the recorded stack starts there.
#define KV_OWN_FRAME reinterpret_cast<uintptr_t>(__builtin_frame_address(0))

// --- the C library's malloc_usable_size, which it exports under that name only ---

using UsableSizeFn = size_t (*)(void*);
std::atomic<UsableSizeFn> g_libc_usable_size{nullptr};

UsableSizeFn LibcUsableSize() {
  UsableSizeFn f = g_libc_usable_size.load(std::memory_order_acquire);
  if (f == nullptr) {
    f = reinterpret_cast<UsableSizeFn>(dlsym(RTLD_NEXT, "malloc_usable_size"));
    g_libc_usable_size.store(f, std::memory_order_release);
  }
  return f;
}

// Looked up before main, so that an allocation rarely has to.
struct Installed {
  Installed() {
    (void)LibcUsableSize();
    kv::profiling::MarkHeapHooksInstalled();
  }
};
const Installed g_installed;

// --- sampled blocks ---

// A block of `n` bytes with its header below it, aligned to `align` (0: malloc's alignment),
// zeroed when asked, recorded by the sampler; nullptr when the C library has no room.
void* AllocateSampled(size_t n, size_t align, bool zeroed, uintptr_t frame) noexcept {
  const size_t offset = align <= alignof(std::max_align_t) ? sizeof(SampledHeader) : align;
  size_t total = 0;
  if (__builtin_add_overflow(n, offset, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  void* base = nullptr;
  if (zeroed) {
    base = __libc_calloc(1, total);
  } else if (align <= alignof(std::max_align_t)) {
    base = __libc_malloc(total);
  } else {
    base = __libc_memalign(align, total);
  }
  if (base == nullptr) return nullptr;
  char* block = static_cast<char*>(base) + offset;
  SampledHeader* header = reinterpret_cast<SampledHeader*>(block) - 1;
  header->base = base;
  header->size = n;
  header->bucket = kv::profiling::kNoBucket;
  header->scale = 0;
  header->tag = kv::profiling::kSampledTag;
  kv::profiling::RecordAllocation(header, frame);
  return block;
}

// For an allocation whose countdown ran out: a sampled block when the sampler wants this one
// (and the C library has room for it with its header), else what `plain` allocates.
template <typename Plain>
inline void* AllocateDue(size_t n, size_t align, bool zeroed, uintptr_t frame, Plain plain) {
  bool record = false;
  t_countdown = kv::profiling::NextSampleCountdown(record);
  if (record) {
    if (void* block = AllocateSampled(n, align, zeroed, frame)) return block;
  }
  return plain();
}

// The tag is cleared first, so that a second free of the block is the C library's to catch.
__attribute__((noinline)) void FreeSampled(SampledHeader* header) noexcept {
  kv::profiling::RecordFree(*header);
  header->tag = 0;
  __libc_free(header->base);
}

// An alignment the C library would round up to a power of two; 0 when none can be had.
size_t SampledAlignment(size_t alignment) {
  if (alignment > (SIZE_MAX >> 2)) return 0;
  return std::max<size_t>(std::bit_ceil(alignment), alignof(std::max_align_t));
}

// --- operator new ---

// The first allocation failed: run the new-handler loop the standard asks for.
__attribute__((noinline)) void* AllocateSlow(std::size_t size, std::size_t align, bool nothrow) {
  if (size == 0) size = 1;
  while (true) {
    void* p = align <= alignof(std::max_align_t) ? __libc_malloc(size) : __libc_memalign(align, size);
    if (p != nullptr) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      if (nothrow) return nullptr;
      throw std::bad_alloc();
    }
    // The handler frees memory, installs another handler, or throws.
    try {
      handler();
    } catch (...) {
      if (nothrow) return nullptr;
      throw;
    }
  }
}

template <bool kNothrow>
__attribute__((noinline)) void* NewSampled(std::size_t n, std::size_t align) noexcept(kNothrow) {
  void* block = AllocateDue(n, align, false, KV_OWN_FRAME, [] { return static_cast<void*>(nullptr); });
  if (block != nullptr) return block;
  return AllocateSlow(n, align, kNothrow);
}

// operator new's allocation, straight from the C library: going through the interposed malloc
// would count it twice. An alignment of the operators' is a power of two, as memalign needs. The
// C library gives a block of its own to a request of 0 bytes too, as new must.
template <bool kNothrow>
inline void* New(std::size_t n, std::size_t align) noexcept(kNothrow) {
  if (!CountdownLeft(n)) return NewSampled<kNothrow>(n, align);
  void* p = align <= alignof(std::max_align_t) ? __libc_malloc(n) : __libc_memalign(align, n);
  if (__builtin_expect(p != nullptr, 1)) return p;
  return AllocateSlow(n, align, kNothrow);
}

inline void Free(void* p) noexcept {
  if (p == nullptr) return;
  SampledHeader* header = SampledHeaderOf(p);
  if (__builtin_expect(header == nullptr, 1)) return __libc_free(p);
  FreeSampled(header);
}

// --- the malloc family's out-of-line halves ---

__attribute__((noinline)) void* MallocSampled(size_t n) noexcept {
  return AllocateDue(n, 0, false, KV_OWN_FRAME, [n] { return __libc_malloc(n); });
}

__attribute__((noinline)) void* CallocSampled(size_t n) noexcept {
  return AllocateDue(n, 0, true, KV_OWN_FRAME, [n] { return __libc_calloc(1, n); });
}

template <typename Plain>
__attribute__((noinline)) void* AlignedSampled(size_t alignment, size_t n, Plain plain) noexcept {
  const size_t align = SampledAlignment(alignment);
  if (align == 0) return plain();
  return AllocateDue(n, align, false, KV_OWN_FRAME, plain);
}

// Into or out of a sampled block: a new block, the copy, and the free of the old one. When no
// new block can be had, the old one stays as it was.
__attribute__((noinline)) void* ReallocSlow(void* old, size_t n, SampledHeader* old_header,
                                            bool due) noexcept {
  const UsableSizeFn usable = LibcUsableSize();
  bool record = false;
  if (due) t_countdown = kv::profiling::NextSampleCountdown(record);
  if (old_header == nullptr && (!record || usable == nullptr)) return __libc_realloc(old, n);
  void* block = record ? AllocateSampled(n, 0, false, KV_OWN_FRAME) : nullptr;
  if (block == nullptr) block = __libc_malloc(n);
  if (block == nullptr) return nullptr;
  const size_t old_size = old_header != nullptr ? old_header->size : usable(old);
  std::memcpy(block, old, std::min(n, old_size));
  if (old_header != nullptr) {
    FreeSampled(old_header);
  } else {
    __libc_free(old);
  }
  return block;
}

}  // namespace

void* operator new(std::size_t n) { return New<false>(n, 0); }
void* operator new[](std::size_t n) { return New<false>(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return New<true>(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return New<true>(n, 0); }
void* operator new(std::size_t n, std::align_val_t al) { return New<false>(n, static_cast<std::size_t>(al)); }
void* operator new[](std::size_t n, std::align_val_t al) {
  return New<false>(n, static_cast<std::size_t>(al));
}
void* operator new(std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  return New<true>(n, static_cast<std::size_t>(al));
}
void* operator new[](std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  return New<true>(n, static_cast<std::size_t>(al));
}

// --- the malloc family ---

extern "C" {

void* malloc(size_t n) noexcept {
  if (CountdownLeft(n)) return __libc_malloc(n);
  return MallocSampled(n);
}

void free(void* p) noexcept { Free(p); }

void* calloc(size_t count, size_t size) noexcept {
  size_t n = 0;
  if (__builtin_mul_overflow(count, size, &n) || CountdownLeft(n)) return __libc_calloc(count, size);
  return CallocSampled(n);
}

// Counted as an allocation of the new size, as the C library's realloc(p, 0) frees p.
void* realloc(void* old, size_t n) noexcept {
  if (old == nullptr) return malloc(n);
  SampledHeader* header = SampledHeaderOf(old);
  if (n == 0) {
    if (header == nullptr) return __libc_realloc(old, 0);
    FreeSampled(header);
    return nullptr;
  }
  const bool due = !CountdownLeft(n);
  if (__builtin_expect(!due && header == nullptr, 1)) return __libc_realloc(old, n);
  return ReallocSlow(old, n, header, due);
}

void* memalign(size_t alignment, size_t n) noexcept {
  if (CountdownLeft(n)) return __libc_memalign(alignment, n);
  return AlignedSampled(alignment, n, [=] { return __libc_memalign(alignment, n); });
}

void* aligned_alloc(size_t alignment, size_t n) noexcept {
  if (CountdownLeft(n)) return __libc_memalign(alignment, n);
  return AlignedSampled(alignment, n, [=] { return __libc_memalign(alignment, n); });
}

// The checks are the C library's own: a power of two that is a multiple of a pointer's size.
int posix_memalign(void** out, size_t alignment, size_t n) noexcept {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0) {
    return EINVAL;
  }
  void* p = CountdownLeft(n) ? __libc_memalign(alignment, n)
                             : AlignedSampled(alignment, n, [=] { return __libc_memalign(alignment, n); });
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t n) noexcept {
  if (CountdownLeft(n)) return __libc_valloc(n);
  const auto page = static_cast<size_t>(getpagesize());
  return AlignedSampled(page, n, [=] { return __libc_valloc(n); });
}

// Whole pages: a sampled block is as large as the C library's would be.
void* pvalloc(size_t n) noexcept {
  if (CountdownLeft(n)) return __libc_pvalloc(n);
  const auto page = static_cast<size_t>(getpagesize());
  const size_t rounded = n == 0 ? page : (n + page - 1) / page * page;
  if (rounded < n) return __libc_pvalloc(n);  // the C library reports the overflow
  return AlignedSampled(page, rounded, [=] { return __libc_pvalloc(n); });
}

// A sampled block's usable size is what was asked for: its copy on realloc ends there too.
size_t malloc_usable_size(void* p) noexcept {
  if (p == nullptr) return 0;
  if (const SampledHeader* header = SampledHeaderOf(p)) return header->size;
  const UsableSizeFn usable = LibcUsableSize();
  return usable != nullptr ? usable(p) : 0;
}

}  // extern "C"

// --- the operator delete family ---

void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }
void operator delete(void* p, std::align_val_t) noexcept { Free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Free(p); }

#endif  // !KV_PROFILING_NO_HEAP_HOOKS
