// Figures for the profiler's costs: the operator new/delete path with sampling, stack capture
// in a signal context, a snapshot of all thread stacks, CPU profiling's effect on a busy loop,
// and pprof encoding. Prints one line per figure. Bounded: every loop has a fixed count.
#include <malloc.h>
#include <ucontext.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "pkg/profiling/profiler/heap_sampler.h"
#include "pkg/profiling/profiler/profiler.h"
#include "pkg/profiling/profiler/stack_walk.h"

namespace {

using Clock = std::chrono::steady_clock;

double NanosPer(Clock::duration d, int64_t n) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) /
         static_cast<double>(n);
}

__attribute__((noinline)) void NewDeleteLoop(int64_t n, size_t size) {
  for (int64_t i = 0; i < n; ++i) {
    char* p = new char[size];
    asm volatile("" : : "r"(p) : "memory");
    delete[] p;
  }
}

__attribute__((noinline)) void MallocFreeLoop(int64_t n, size_t size) {
  for (int64_t i = 0; i < n; ++i) {
    void* p = std::malloc(size);
    asm volatile("" : : "r"(p) : "memory");
    std::free(p);
  }
}

__attribute__((noinline)) uint64_t Spin(int64_t n) {
  uint64_t x = 1;
  for (int64_t i = 0; i < n; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    asm volatile("" : "+r"(x));
  }
  return x;
}

// The measuring leaf: kept apart so that the recursion above it has small frames, as real code.
__attribute__((noinline)) double MeasureWalk(int64_t n, bool tables) {
  ucontext_t uc;
  getcontext(&uc);
  uintptr_t out[kv::profiling::kMaxStackDepth];
  int frames = 0;
  const auto start = Clock::now();
  for (int64_t i = 0; i < n; ++i) {
    frames = tables ? kv::profiling::CaptureStackAbove(
                          reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), out,
                          kv::profiling::kMaxStackDepth)
                    : kv::profiling::CaptureSignalStack(&uc, out, kv::profiling::kMaxStackDepth);
  }
  const double ns = NanosPer(Clock::now() - start, n);
  std::printf("  %s: %.0f ns per stack of %d frames\n",
              tables ? "unwind-table walk (heap samples)" : "signal-context frame-pointer walk", ns,
              frames);
  return ns;
}

// Deep enough that the walks have something to do. `tables`: libunwind's walk over the unwind
// tables (what the heap sampler uses) instead of the signal-context frame-pointer walk.
__attribute__((noinline)) double UnwindCost(int depth, int64_t n, bool tables) {
  if (depth == 0) return MeasureWalk(n, tables);
  double r = UnwindCost(depth - 1, n, tables);
  asm volatile("" : "+x"(r));  // work after the call: no tail call, a frame per level
  return r;
}

}  // namespace

int main() {
  kv::profiling::InitProfiler();
  std::printf("profiler_bench (heap hooks %s)\n",
              kv::profiling::HeapHooksInstalled() ? "linked" : "not linked");

  constexpr int64_t kAllocs = 20000000;
  for (size_t size : {16, 64, 1024}) {
    auto t0 = Clock::now();
    MallocFreeLoop(kAllocs, size);
    const double base = NanosPer(Clock::now() - t0, kAllocs);
    t0 = Clock::now();
    NewDeleteLoop(kAllocs, size);
    const double hooked = NanosPer(Clock::now() - t0, kAllocs);
    std::printf("new+delete of %zu B: %.1f ns (malloc+free %.1f ns); one sample per %lld B\n", size,
                hooked, base, static_cast<long long>(kv::profiling::kHeapSampleRate));
  }

  std::printf("stack capture, 40 frames deep:\n");
  UnwindCost(40, 200000, false);
  UnwindCost(40, 20000, true);

  {
    std::atomic<bool> stop{false};
    std::vector<std::thread> idle;
    for (int i = 0; i < 32; ++i) {
      idle.emplace_back([&] {
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      });
    }
    const auto t0 = Clock::now();
    constexpr int kSnapshots = 20;
    for (int i = 0; i < kSnapshots; ++i) (void)kv::profiling::TakeNamedProfile("threads");
    std::printf("threads profile with 33 threads: %.2f ms per snapshot (symbolized, cached)\n",
                NanosPer(Clock::now() - t0, kSnapshots) / 1e6);
    stop = true;
    for (auto& t : idle) t.join();
  }

  {
    constexpr int64_t kSpins = 400000000;
    auto t0 = Clock::now();
    Spin(kSpins);
    const double off = NanosPer(Clock::now() - t0, kSpins);
    if (kv::profiling::StartCpuProfile()) return 1;
    t0 = Clock::now();
    Spin(kSpins);
    const double on = NanosPer(Clock::now() - t0, kSpins);
    const auto stop0 = Clock::now();
    const kv::profiling::Profile p = kv::profiling::StopCpuProfile();
    const double stop_ms = NanosPer(Clock::now() - stop0, 1) / 1e6;
    int64_t samples = 0;
    for (const auto& s : p.samples) samples += s.values[0];
    std::printf("busy loop under CPU profiling: %.3f ns/iter vs %.3f off (%+.2f %%); %lld samples; "
                "stop and symbolize %.1f ms\n",
                on, off, (on / off - 1) * 100, static_cast<long long>(samples), stop_ms);
    const auto e0 = Clock::now();
    std::string bytes;
    for (int i = 0; i < 100; ++i) bytes = kv::profiling::EncodePprof(p);
    std::printf("pprof encoding of that profile: %.1f us, %zu bytes gzip'd\n",
                NanosPer(Clock::now() - e0, 100) / 1e3, bytes.size());
  }
  return 0;
}
