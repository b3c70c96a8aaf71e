// Figures for the profiler's costs: the operator new/delete path with sampling, an
// allocation-heavy workload through the sampled malloc family against the C library's own
// allocator (timed, and counted in instructions under callgrind where valgrind is installed),
// stack capture in a signal context, a snapshot of all thread stacks, CPU profiling's effect on
// a busy loop, and pprof encoding. Prints one line per figure. Bounded: every loop has a fixed
// count.
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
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

void KeepResult(uint64_t value) { asm volatile("" : : "r"(value) : "memory"); }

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

// The C library's allocator itself, which the interposed malloc family forwards to: the
// allocation path without sampling.
extern "C" void* __libc_malloc(size_t size);
extern "C" void __libc_free(void* p);

using AllocFn = void* (*)(size_t);
using FreeFn = void (*)(void*);

// An allocation-heavy workload: a ring of live blocks of mixed sizes (16 B to 4 KiB, one in 64
// of up to 64 KiB), each step freeing the oldest block and allocating one in its place, and
// touching it. The same size sequence whatever the allocator.
__attribute__((noinline)) uint64_t Churn(int64_t steps, AllocFn allocate, FreeFn release) {
  constexpr size_t kRing = 4096;
  static void* ring[kRing];
  uint64_t x = 0x9E3779B97F4A7C15ull;
  uint64_t sum = 0;
  for (int64_t i = 0; i < steps; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const size_t size = (x & 63) == 0 ? 16 + x % 65536 : 16 + x % 4096;
    void*& slot = ring[static_cast<size_t>(i) % kRing];
    release(slot);
    slot = allocate(size);
    static_cast<char*>(slot)[0] = static_cast<char>(i);
    sum += reinterpret_cast<uintptr_t>(slot) & 0xff;
  }
  for (void*& slot : ring) {
    release(slot);
    slot = nullptr;
  }
  return sum;
}

// Alternates the two allocators over many short rounds and compares the fastest round of each:
// on a shared machine the other programs only ever add time, so the minimum is the figure
// that they disturb least.
void ChurnCost() {
  constexpr int kRounds = 21;
  constexpr int64_t kSteps = 1000000;
  std::vector<double> sampled, plain;
  const auto measure = [](AllocFn allocate, FreeFn release) {
    const auto t0 = Clock::now();
    KeepResult(Churn(kSteps, allocate, release));
    return NanosPer(Clock::now() - t0, kSteps);
  };
  for (int round = 0; round < kRounds; ++round) {
    // Which one goes first alternates: the second finds the heap as the first left it.
    if (round % 2 == 0) {
      plain.push_back(measure(&__libc_malloc, &__libc_free));
      sampled.push_back(measure(&malloc, &free));
    } else {
      sampled.push_back(measure(&malloc, &free));
      plain.push_back(measure(&__libc_malloc, &__libc_free));
    }
    if (round % 5 == 4) std::printf("  allocation churn: round %d of %d\n", round + 1, kRounds);
  }
  const double s = *std::min_element(sampled.begin(), sampled.end());
  const double p = *std::min_element(plain.begin(), plain.end());
  std::printf(
      "allocation churn (free + malloc, mixed sizes, fastest of %d rounds): %.1f ns per "
      "step with sampling, %.1f without (%+.2f %%)\n",
      kRounds, s, p, (s / p - 1) * 100);
}

// One round of the churn alone, counted under callgrind: instructions do not depend on what else
// the machine runs, and resolve the hooks' cost to a fraction of a per cent.
constexpr int64_t kCountedSteps = 200000;

// The instructions callgrind counts in Churn and below for one round run by `self` (sampled or
// with the C library alone); -1 when valgrind cannot be run.
int64_t CallgrindInstructions(const char* self, bool sampled) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::string tool = "--tool=callgrind", collect = "--toggle-collect=*Churn*",
              file = "--callgrind-out-file=/dev/null", mode = "churn", which = sampled ? "sampled" : "plain";
  std::string program = "valgrind", target = self;
  char* args[] = {program.data(), tool.data(), collect.data(), file.data(),
                  target.data(),  mode.data(), which.data(),   nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "valgrind", &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  // valgrind's summary line: "==PID== Collected : N"
  const size_t at = text.rfind("Collected : ");
  if (at == std::string::npos) return -1;
  return std::strtoll(text.c_str() + at + 12, nullptr, 10);
}

void ChurnInstructions(const char* self) {
  std::printf("  allocation churn under callgrind: %lld steps, sampled and with the C library alone\n",
              static_cast<long long>(kCountedSteps));
  const int64_t sampled = CallgrindInstructions(self, true);
  const int64_t plain = CallgrindInstructions(self, false);
  if (sampled < 0 || plain < 0) {
    std::printf("allocation churn instructions: not counted (valgrind is not installed or failed)\n");
    return;
  }
  const auto per_step = [](int64_t n) { return static_cast<double>(n) / static_cast<double>(kCountedSteps); };
  std::printf(
      "allocation churn instructions (free + malloc, callgrind): %.1f per step with sampling, "
      "%.1f with the C library alone: %+.1f per step (%+.2f %%)\n",
      per_step(sampled), per_step(plain), per_step(sampled - plain),
      (static_cast<double>(sampled) / static_cast<double>(plain) - 1) * 100);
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
    frames = tables
                 ? kv::profiling::CaptureStackAbove(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)),
                                                    out, kv::profiling::kMaxStackDepth)
                 : kv::profiling::CaptureSignalStack(&uc, out, kv::profiling::kMaxStackDepth);
  }
  const double ns = NanosPer(Clock::now() - start, n);
  std::printf("  %s: %.0f ns per stack of %d frames\n",
              tables ? "libunwind walk (heap samples)" : "signal-context walk (CPU and thread samples)", ns,
              frames);
  return ns;
}

// Deep enough that the walks have something to do. `tables`: libunwind's walk over the unwind
// tables (what the heap sampler uses) instead of the signal-context walk, which reads the same
// tables itself.
__attribute__((noinline)) double UnwindCost(int depth, int64_t n, bool tables) {
  if (depth == 0) return MeasureWalk(n, tables);
  double r = UnwindCost(depth - 1, n, tables);
  asm volatile("" : "+x"(r));  // work after the call: no tail call, a frame per level
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  kv::profiling::InitProfiler();
  // "churn sampled|plain": one round of the churn alone, what ChurnInstructions counts under
  // callgrind (valgrind --tool=callgrind --toggle-collect='*Churn*').
  if (argc == 3 && std::string_view(argv[1]) == "churn") {
    const bool sampled = std::string_view(argv[2]) == "sampled";
    KeepResult(Churn(kCountedSteps, sampled ? &malloc : &__libc_malloc, sampled ? &free : &__libc_free));
    return 0;
  }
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
    std::printf("new+delete of %zu B: %.1f ns (malloc+free %.1f ns); one sample per %lld B\n", size, hooked,
                base, static_cast<long long>(kv::profiling::kHeapSampleRate));
  }

  if (kv::profiling::HeapHooksInstalled()) {
    ChurnCost();
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) > 0) ChurnInstructions(self);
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
    std::printf(
        "busy loop under CPU profiling: %.3f ns/iter vs %.3f off (%+.2f %%); %lld samples; "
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
