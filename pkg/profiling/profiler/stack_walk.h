// Stack capture by frame-pointer walking, safe inside signal handlers.
//
// Every word of a frame record is read through the kernel (pread of /proc/self/mem), so a
// corrupt or foreign frame pointer ends the walk instead of faulting. The signal-context walks
// take no lock, allocate nothing and never call into the dynamic loader: they may run on any
// thread at any time. (libunwind's walk is deliberately not used there: it calls
// dl_iterate_phdr, whose loader lock deadlocks against a thread that holds it while waiting for a
// lock the interrupted code holds.)
//
// Addresses are stored as call sites: a return address minus one, so that each lands inside its
// call instruction; only a leaf PC taken from a signal context is stored as it is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::profiling {

inline constexpr int kMaxStackDepth = 64;

// How deep a walk goes before it gives up on finding the stack's end.
inline constexpr int kDeepestWalk = 512;

// How many of the innermost frames a stack deeper than its room keeps; the rest of the room goes
// to its outermost frames, so that it still ends where its thread began.
inline constexpr int kInnermostKept = 16;

// Makes the `n` frames of `frames` (innermost first) fit `max`: the first kInnermostKept and the
// last max - kInnermostKept of them. Returns how many are left. Async-signal-safe.
int KeepBothEnds(uintptr_t* frames, int n, int max);

// Opens the reader of the process's own memory and records the code ranges of the loaded
// objects. Idempotent and thread-safe; must have run (from ordinary code) before a signal handler
// walks a stack, or the walk yields the leaf only.
void InitStackWalk();

// Re-reads the code ranges of the loaded objects (after a library was loaded). Ordinary code only.
void RefreshCodeRanges();

// Copies `size` bytes from `address` into `out`; false when any of them is unreadable.
// Async-signal-safe.
bool SafeRead(uintptr_t address, void* out, size_t size);

// Every capture below writes at most `max` frames; a deeper stack keeps both its ends.

// Walks the chain starting at the frame record `frame` (a frame-pointer value), appending up to
// `max` call sites to `out`. Returns how many were written.
int WalkFrames(uintptr_t frame, uintptr_t* out, int max);

// The call sites of the caller of this function and its callers, innermost first.
int CaptureStack(uintptr_t* out, int max);

// The stack above the frame record `frame` of a function on the calling thread's stack, unwound
// with the unwind tables (libunwind), so that callers built without frame pointers (the C++
// library) are not skipped. Falls back on WalkFrames. Not async-signal-safe: ordinary code only.
int CaptureStackAbove(uintptr_t frame, uintptr_t* out, int max);

// The same stack as CaptureStackAbove, for the heap sampler, where it is taken once per sampled
// allocation: the frame records are followed directly through the program's own code (built
// with frame pointers); the unwind tables are consulted only where the chain enters code without
// frame pointers. What lies beyond the last frame record of the program, when it is library code
// only (thread start, the C library's call of main), is kept per thread and reused while the same
// record returns into the same place. Ordinary code only.
int CaptureHeapStack(uintptr_t frame, uintptr_t* out, int max);

// The stack of the interrupted code of a signal: the PC of the ucontext, the caller of a leaf
// that keeps no frame of its own (C library calls: the first word above the stack pointer that
// is a return address, i.e. points into code just behind a call instruction), then the
// frame-pointer chain. Async-signal-safe.
int CaptureSignalStack(const void* ucontext, uintptr_t* out, int max);

}  // namespace kv::profiling
