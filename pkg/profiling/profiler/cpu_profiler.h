// The CPU sampler: per-thread CPU-time timers at 100 Hz delivering SIGPROF to their thread.
//
// Start arms a timer (timer_create on the thread's CPU-time clock, SIGEV_THREAD_ID) for every
// thread in /proc/self/task; a sampler thread rescans the task list every 50 ms to arm threads
// created since, and drains the signal handler's lock-free sample slots into a table of stacks.
// The rescan was chosen over a pthread_create hook because it also works under the sanitizers
// (which own that symbol) and for threads created by any means; a thread that lives less than
// one rescan period goes unsampled.
//
// The handler is async-signal-safe: it saves errno, walks the interrupted context's frame
// pointers with checked reads (recovering the return addresses of frameless functions in between)
// and claims a free slot without waiting, dropping the sample when none is free. A signal whose
// timer expired again before it was taken counts those periods too (si_overrun). Dropped samples
// stay in the profile's totals under a location that says so, and a comment gives their number.
// It takes no lock and never calls the loader. Signals arriving while no profile runs are ignored. One
// profile at a time, process-wide; Start and Stop may be called from any thread.
#pragma once

#include "pkg/base/error.h"
#include "pkg/profiling/format/profile.h"

namespace kv::profiling {

inline constexpr int kCpuHz = 100;
inline constexpr int64_t kCpuPeriodNanos = 1000000000 / kCpuHz;

// Installs the SIGPROF handler. Idempotent.
void InstallCpuSignalHandler();

Error StartCpuSampling();
// Stops sampling and builds the symbolized profile. An empty profile when none was running.
Profile StopCpuSampling();
// Samples (periods) dropped since the running profile started (no free slot).
int64_t CpuSamplesDropped();

}  // namespace kv::profiling
