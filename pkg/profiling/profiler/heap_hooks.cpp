// The replacement of the global operator new/delete family and the interposition of the C
// library's malloc family, both feeding the heap sampler.
//
// Linked into the program as an object file (the kv_profiling_heap object library): a static
// archive member holding only replacement functions would never be pulled in. Defined in the
// executable, malloc, free and the rest interpose the C library's for every object of the
// process (the C library itself and libdw, libcurl and the YAML reader included), so that what
// they allocate is sampled too. Allocation itself is the C library's: each function forwards to
// its __libc_ entry point, which needs no dlsym (dlsym allocates, and would come back here). The
// unsampled path adds one thread-local subtraction to each allocation and one relaxed atomic
// load to each free. Built empty under the sanitizers, whose runtimes replace all of these.
#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "pkg/profiling/profiler/heap_sampler.h"

#if !defined(KV_PROFILING_NO_HEAP_HOOKS)

// The C library's own allocator (glibc exports these for allocators that wrap it).
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
}

namespace {

// Bytes left before this thread's next sampled allocation. Zero at first, so that the first
// allocation of a thread draws the real distance.
constinit thread_local int64_t t_countdown = 0;

struct Installed {
  Installed() { kv::profiling::MarkHeapHooksInstalled(); }
};
const Installed g_installed;

// The slow path: the first malloc failed; run the new-handler loop the standard asks for.
__attribute__((noinline)) void* AllocateSlow(std::size_t size, std::size_t align, bool nothrow) {
  if (size == 0) size = 1;
  while (true) {
    void* p = nullptr;
    if (align <= alignof(std::max_align_t)) {
      p = __libc_malloc(size);
    } else {
      p = __libc_memalign(align, size);
    }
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

// operator new's allocation, straight from the C library: going through the interposed malloc
// would count it twice. An alignment of the operators' is a power of two, as memalign needs.
inline void* Allocate(std::size_t size, std::size_t align, bool nothrow) {
  void* p = align <= alignof(std::max_align_t) ? __libc_malloc(size == 0 ? 1 : size)
                                               : __libc_memalign(align, size == 0 ? 1 : size);
  if (__builtin_expect(p != nullptr, 1)) return p;
  return AllocateSlow(size, align, nothrow);
}

inline void ForgetIfSampled(void* p) {
  if (p != nullptr && kv::profiling::MaybeSampled(p)) kv::profiling::RecordFree(p);
}

inline void FreeTracked(void* p) {
  ForgetIfSampled(p);
  __libc_free(p);
}

// The sampled halves of malloc and free, out of line so that the common halves are a check and
// a call. `frame` is malloc's own, so that the recorded stack begins at malloc's caller.
__attribute__((noinline)) void* MallocSampled(size_t n, uintptr_t frame) {
  void* p = __libc_malloc(n);
  t_countdown = kv::profiling::SampleAllocation(p, n, frame);
  return p;
}

__attribute__((noinline)) void FreeSampled(void* p) {
  kv::profiling::RecordFree(p);
  __libc_free(p);
}

}  // namespace

// A macro, not a function: the frame address must be the operator's own, so that the recorded
// stack starts at its caller.
#define KV_ACCOUNT(p, n)                                                                   \
  do {                                                                                     \
    if (__builtin_expect((t_countdown -= static_cast<int64_t>(n)) <= 0, 0)) {              \
      t_countdown = kv::profiling::SampleAllocation(                                      \
          p, n, reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));                 \
    }                                                                                      \
  } while (0)

void* operator new(std::size_t n) {
  void* p = Allocate(n, 0, false);
  KV_ACCOUNT(p, n);
  return p;
}
void* operator new[](std::size_t n) {
  void* p = Allocate(n, 0, false);
  KV_ACCOUNT(p, n);
  return p;
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  void* p = Allocate(n, 0, true);
  KV_ACCOUNT(p, n);
  return p;
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  void* p = Allocate(n, 0, true);
  KV_ACCOUNT(p, n);
  return p;
}
void* operator new(std::size_t n, std::align_val_t al) {
  void* p = Allocate(n, static_cast<std::size_t>(al), false);
  KV_ACCOUNT(p, n);
  return p;
}
void* operator new[](std::size_t n, std::align_val_t al) {
  void* p = Allocate(n, static_cast<std::size_t>(al), false);
  KV_ACCOUNT(p, n);
  return p;
}
void* operator new(std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  void* p = Allocate(n, static_cast<std::size_t>(al), true);
  KV_ACCOUNT(p, n);
  return p;
}
void* operator new[](std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  void* p = Allocate(n, static_cast<std::size_t>(al), true);
  KV_ACCOUNT(p, n);
  return p;
}

// --- the malloc family ---

extern "C" {

void* malloc(size_t n) noexcept {
  if (__builtin_expect((t_countdown -= static_cast<int64_t>(n)) > 0, 1)) return __libc_malloc(n);
  return MallocSampled(n, reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
}

void free(void* p) noexcept {
  if (__builtin_expect(p == nullptr || !kv::profiling::MaybeSampled(p), 1)) return __libc_free(p);
  FreeSampled(p);
}

void* calloc(size_t count, size_t size) noexcept {
  void* p = __libc_calloc(count, size);
  size_t n = 0;
  if (!__builtin_mul_overflow(count, size, &n)) KV_ACCOUNT(p, n);
  return p;
}

// A free of the old block and an allocation of the new one. The old one is forgotten first:
// once the C library has released it, another thread may be given the same address. Should the
// C library fail, the old block stays live but is no longer counted, which costs one sample.
void* realloc(void* old, size_t n) noexcept {
  ForgetIfSampled(old);
  void* p = __libc_realloc(old, n);
  if (n != 0 || old == nullptr) KV_ACCOUNT(p, n);
  return p;
}

void* memalign(size_t alignment, size_t n) noexcept {
  void* p = __libc_memalign(alignment, n);
  KV_ACCOUNT(p, n);
  return p;
}

void* aligned_alloc(size_t alignment, size_t n) noexcept {
  void* p = __libc_memalign(alignment, n);
  KV_ACCOUNT(p, n);
  return p;
}

// The checks are the C library's own: a power of two that is a multiple of a pointer's size.
int posix_memalign(void** out, size_t alignment, size_t n) noexcept {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0) {
    return EINVAL;
  }
  void* p = __libc_memalign(alignment, n);
  if (p == nullptr) return ENOMEM;
  KV_ACCOUNT(p, n);
  *out = p;
  return 0;
}

void* valloc(size_t n) noexcept {
  void* p = __libc_valloc(n);
  KV_ACCOUNT(p, n);
  return p;
}

void* pvalloc(size_t n) noexcept {
  void* p = __libc_pvalloc(n);
  KV_ACCOUNT(p, n);
  return p;
}

}  // extern "C"

// --- the operator delete family ---

void operator delete(void* p) noexcept { FreeTracked(p); }
void operator delete[](void* p) noexcept { FreeTracked(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { FreeTracked(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { FreeTracked(p); }
void operator delete(void* p, std::size_t) noexcept { FreeTracked(p); }
void operator delete[](void* p, std::size_t) noexcept { FreeTracked(p); }
void operator delete(void* p, std::align_val_t) noexcept { FreeTracked(p); }
void operator delete[](void* p, std::align_val_t) noexcept { FreeTracked(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { FreeTracked(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { FreeTracked(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { FreeTracked(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { FreeTracked(p); }

#endif  // !KV_PROFILING_NO_HEAP_HOOKS
