// A pthread_create wrapper that records the creating stack of every thread for the
// threadcreate profile, then calls the C library's pthread_create (found with
// dlsym(RTLD_NEXT)). Linked into the program as an object file beside the heap hooks.
//
// Left out under the sanitizers: their runtimes interpose pthread_create themselves and expect
// to see every call first.
#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstdint>

#include "pkg/profiling/profiler/thread_creation.h"

#if !defined(KV_PROFILING_NO_HEAP_HOOKS)

namespace {

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct Installed {
  Installed() { kv::profiling::MarkThreadHooksInstalled(); }
};
const Installed g_installed;

CreateFn RealCreate() {
  static const CreateFn real = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  return real;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  const CreateFn real = RealCreate();
  if (real == nullptr) return EAGAIN;
  kv::profiling::RecordThreadCreation(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
  return real(thread, attr, start, arg);
}

#endif  // !KV_PROFILING_NO_HEAP_HOOKS
