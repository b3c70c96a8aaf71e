// The replacement of the global operator new/delete family that feeds the heap sampler.
//
// Linked into the program as an object file (the kv_profiling_heap object library): a static
// archive member holding only replacement operators would never be pulled in. Allocation itself is
// malloc's; the unsampled path adds one thread-local subtraction to new and one relaxed atomic
// load to delete. Built empty under the sanitizers, whose runtimes replace these operators too.
#include <cstdlib>
#include <new>

#include "pkg/profiling/profiler/heap_sampler.h"

#if !defined(KV_PROFILING_NO_HEAP_HOOKS)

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
      p = std::malloc(size);
    } else if (posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, size) != 0) {
      p = nullptr;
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

inline void* Allocate(std::size_t size, std::size_t align, bool nothrow) {
  void* p = nullptr;
  if (align <= alignof(std::max_align_t)) {
    p = std::malloc(size == 0 ? 1 : size);
  } else if (posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, size == 0 ? 1 : size) != 0) {
    p = nullptr;
  }
  if (__builtin_expect(p != nullptr, 1)) return p;
  return AllocateSlow(size, align, nothrow);
}

inline void FreeTracked(void* p) {
  if (p != nullptr && kv::profiling::MaybeSampled(p)) kv::profiling::RecordFree(p);
  std::free(p);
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
