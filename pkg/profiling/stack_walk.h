// Stack capture by frame-pointer walking, safe inside signal handlers.
//
// Every word of a frame record is read through the kernel (pread of /proc/self/mem), so a
// corrupt or foreign frame pointer ends the walk instead of faulting. The functions take no lock,
// allocate nothing and may run on any thread at any time, signal handlers included.
//
// Addresses are stored as call sites: a return address minus one, so that each lands inside its
// call instruction; only a leaf PC taken from a signal context is stored as it is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::profiling {

inline constexpr int kMaxStackDepth = 64;

// Opens the reader of the process's own memory. Idempotent and thread-safe; must have run (from
// ordinary code) before a signal handler walks a stack, or the walk yields the leaf only.
void InitStackWalk();

// Copies `size` bytes from `address` into `out`; false when any of them is unreadable.
// Async-signal-safe.
bool SafeRead(uintptr_t address, void* out, size_t size);

// Walks the chain starting at the frame record `frame` (a frame-pointer value), appending up to
// `max` call sites to `out`. Returns how many were written.
int WalkFrames(uintptr_t frame, uintptr_t* out, int max);

// The call sites of the caller of this function and its callers, innermost first.
int CaptureStack(uintptr_t* out, int max);

// The stack above the frame record `frame` of a function on the calling thread's stack, unwound
// with the unwind tables, so that callers built without frame pointers (the C++ library) are
// not skipped. Falls back on WalkFrames. Not async-signal-safe: for ordinary code only.
int CaptureStackAbove(uintptr_t frame, uintptr_t* out, int max);

// The stack of the interrupted code of a signal: the PC of the ucontext, then its callers,
// found by walking frame pointers. Cheap, but a leaf without a frame of its own (C library
// code) hides its caller.
int CaptureSignalStack(const void* ucontext, uintptr_t* out, int max);

// The same stack, unwound with libunwind's signal-frame walk (unw_init_local2 with
// UNW_INIT_SIGNAL_FRAME), which follows the unwind tables through code built without frame
// pointers; it validates memory before reading where the tables are missing. Falls back on the
// frame-pointer walk when it yields no more than the PC. Async-signal-safe per libunwind;
// InitStackWalk must have run first so that its caches are built outside any handler.
int UnwindSignalStack(void* ucontext, uintptr_t* out, int max);

}  // namespace kv::profiling
