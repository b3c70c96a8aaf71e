#include "pkg/profiling/profiler/profiler.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "pkg/base/thread_name.h"
#include "pkg/base/trace_events.h"
#include "pkg/profiling/format/profile_builder.h"
#include "pkg/profiling/profiler/cpu_profiler.h"
#include "pkg/profiling/profiler/heap_sampler.h"
#include "pkg/profiling/profiler/named_profiles.h"
#include "pkg/profiling/profiler/process_code.h"
#include "pkg/profiling/profiler/stack_walk.h"
#include "pkg/profiling/profiler/symbolizer.h"
#include "pkg/profiling/profiler/thread_stacks.h"

namespace kv::profiling {
namespace {

using Clock = std::chrono::steady_clock;

// Every test here sees what a machine without debug packages sees: the symbolizer looks for
// separate debug files in an empty folder only. The program's own debug information is in
// the test binary itself.
std::string g_no_debug_folder;

class WithoutSystemDebugFiles : public ::testing::Environment {
 public:
  void SetUp() override {
    char folder[] = "/tmp/kv-no-debug-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    g_no_debug_folder = folder;
    SetDebugInfoSearchPath(g_no_debug_folder);
  }
  void TearDown() override { rmdir(g_no_debug_folder.c_str()); }
};
::testing::Environment* const kWithoutSystemDebugFiles =
    ::testing::AddGlobalTestEnvironment(new WithoutSystemDebugFiles);

// Names of every function a profile's samples mention, weighted by the first value.
std::map<std::string, int64_t> FunctionWeights(const Profile& p) {
  std::map<uint64_t, std::string> names;
  for (const Function& f : p.functions) names[f.id] = f.name;
  std::map<uint64_t, const Location*> locations;
  for (const Location& l : p.locations) locations[l.id] = &l;
  std::map<std::string, int64_t> out;
  for (const Sample& s : p.samples) {
    std::set<std::string> seen;
    for (uint64_t id : s.location_ids) {
      for (const Line& line : locations.at(id)->lines) seen.insert(names[line.function_id]);
    }
    for (const std::string& name : seen) out[name] += s.values[0];
  }
  return out;
}

// The encoded form must satisfy a reader; returns the decoded copy.
Profile RoundTrip(const Profile& p) {
  Result<Profile> back = DecodePprof(EncodePprof(p));
  EXPECT_TRUE(back.ok()) << back.error().message();
  return back.ok() ? *back : Profile{};
}

int64_t ThreadCpuNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Burns `cpu_nanos` of this thread's CPU time (at most 20 s of wall time on a starved machine).
// Kept out of line with a distinctive name so that the profiles can be searched for it.
__attribute__((noinline)) uint64_t BusyLoopForProfiler(int64_t cpu_nanos) {
  volatile uint64_t x = 1;
  const int64_t end = ThreadCpuNanos() + cpu_nanos;
  const auto wall_end = Clock::now() + std::chrono::seconds(20);
  while (ThreadCpuNanos() < end && Clock::now() < wall_end) {
    // Long stretches between clock reads keep the samples in this function.
    for (int i = 0; i < 100000; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
  }
  return x;
}

// Uses the result after the call, so that the call cannot become a tail call, which would leave
// no frame of the caller behind.
inline void KeepAfterCall(uint64_t value) { asm volatile("" : : "r"(value) : "memory"); }

__attribute__((noinline)) void BusyThreadStartedBeforeProfile(const std::atomic<bool>* go) {
  while (!go->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  KeepAfterCall(BusyLoopForProfiler(500000000));
}

__attribute__((noinline)) void BusyThreadStartedDuringProfile() {
  NameCurrentThread("busy-late");  // after its timer may have been armed
  KeepAfterCall(BusyLoopForProfiler(500000000));
}

int64_t WeightOf(const std::map<std::string, int64_t>& weights, std::string_view part) {
  int64_t sum = 0;
  for (const auto& [name, weight] : weights) {
    if (name.find(part) != std::string::npos) sum += weight;
  }
  return sum;
}

// One thread exists before the profile starts (armed from the task list at start), one is
// created while it runs (armed by the rescan).
TEST(CpuProfile, SamplesNameTheBusyFunctionOfEveryThread) {
  InitProfiler();
  std::atomic<bool> go{false};
  std::thread early([&go] {
    NameCurrentThread("busy-early");
    BusyThreadStartedBeforeProfile(&go);
  });
  ASSERT_TRUE(StartCpuProfile().ok());
  go = true;
  std::thread late(BusyThreadStartedDuringProfile);
  early.join();
  late.join();
  const Profile p = RoundTrip(StopCpuProfile());
  ASSERT_EQ(p.sample_types.size(), 2u);
  EXPECT_EQ(p.sample_types[0].type, "samples");
  EXPECT_EQ(p.sample_types[0].unit, "count");
  EXPECT_EQ(p.sample_types[1].type, "cpu");
  EXPECT_EQ(p.sample_types[1].unit, "nanoseconds");
  EXPECT_EQ(p.period_type.type, "cpu");
  EXPECT_EQ(p.period_type.unit, "nanoseconds");
  EXPECT_EQ(p.period, 10000000);
  EXPECT_GT(p.time_nanos, 0);
  EXPECT_GE(p.duration_nanos, 450000000);
  int64_t total = 0;
  for (const Sample& s : p.samples) {
    total += s.values[0];
    EXPECT_EQ(s.values[1], s.values[0] * 10000000);
  }
  const auto weights = FunctionWeights(p);
  const int64_t busy = WeightOf(weights, "BusyLoopForProfiler");
  const int64_t early_busy = WeightOf(weights, "BusyThreadStartedBeforeProfile");
  const int64_t late_busy = WeightOf(weights, "BusyThreadStartedDuringProfile");
  std::printf("cpu profile: %lld samples, %lld in the busy loop (%lld early thread, %lld late)\n",
              static_cast<long long>(total), static_cast<long long>(busy), static_cast<long long>(early_busy),
              static_cast<long long>(late_busy));
  // Two threads burning 0.5 s of CPU each at 100 Hz make about 100 samples.
  EXPECT_GE(busy, 60);
  EXPECT_LE(total, 140);
  EXPECT_GE(early_busy, 25);
  EXPECT_GE(late_busy, 25);
  // Every sample says which thread it interrupted, by name and id, so a profile can be narrowed
  // to one thread.
  std::map<std::string, int64_t> by_thread;
  for (const Sample& s : p.samples) {
    std::string thread;
    bool has_tid = false;
    for (const Label& l : s.labels) {
      if (l.key == "thread") thread = l.str;
      if (l.key == "tid") has_tid = l.num > 0;
    }
    EXPECT_TRUE(has_tid);
    by_thread[thread] += s.values[0];
  }
  EXPECT_GE(by_thread["busy-early"], 25);
  EXPECT_GE(by_thread["busy-late"], 25);
  EXPECT_EQ(by_thread[""], 0) << "samples without a thread name";
  ASSERT_FALSE(p.mappings.empty());
  EXPECT_TRUE(p.mappings[0].has_functions);
  EXPECT_FALSE(p.mappings[0].build_id.empty());
  std::set<uint64_t> addresses;
  for (const Location& l : p.locations) {
    EXPECT_TRUE(addresses.insert(l.address).second) << "one location per address";
    EXPECT_NE(l.mapping_id, 0u) << std::hex << l.address;
  }
}

// Threads that burn a little CPU and end at once are mostly gone by the time their samples are
// drained; their samples still carry the names they had when taken.
TEST(CpuProfile, SamplesOfThreadsThatEndedKeepTheirNames) {
  InitProfiler();
  constexpr int kThreads = 8;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&go] {
      NameCurrentThread("short-lived");
      while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      KeepAfterCall(BusyLoopForProfiler(40000000));
    });
  }
  ASSERT_TRUE(StartCpuProfile().ok());  // arms every thread above
  go = true;
  for (std::thread& t : threads) t.join();
  const Profile p = StopCpuProfile();
  std::map<std::string, int64_t> by_thread;
  for (const Sample& s : p.samples) {
    for (const Label& l : s.labels) {
      if (l.key == "thread") by_thread[l.str] += s.values[0];
    }
  }
  std::printf("cpu profile of ended threads: %lld samples named short-lived, %lld unnamed\n",
              static_cast<long long>(by_thread["short-lived"]), static_cast<long long>(by_thread[""]));
  // 8 threads × 40 ms at 100 Hz make about 32 samples.
  EXPECT_GE(by_thread["short-lived"], 16);
  EXPECT_EQ(by_thread[""], 0) << "samples without a thread name";
}

// Burns CPU with the profiling signal blocked: the timer keeps expiring, the kernel holds one
// signal and counts the further expiries as its overruns.
__attribute__((noinline)) void BusyWithProfilingSignalBlocked(const std::atomic<bool>* go,
                                                              int64_t* cpu_nanos) {
  while (!go->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  sigset_t prof;
  sigemptyset(&prof);
  sigaddset(&prof, SIGPROF);
  const int64_t start = ThreadCpuNanos();
  pthread_sigmask(SIG_BLOCK, &prof, nullptr);
  KeepAfterCall(BusyLoopForProfiler(300000000));
  pthread_sigmask(SIG_UNBLOCK, &prof, nullptr);  // the held signal arrives here
  *cpu_nanos = ThreadCpuNanos() - start;
}

TEST(CpuProfile, ASignalTakenLateCountsEveryPeriodItStandsFor) {
  InitProfiler();
  std::atomic<bool> go{false};
  int64_t cpu_nanos = 0;
  std::thread busy(BusyWithProfilingSignalBlocked, &go, &cpu_nanos);
  ASSERT_TRUE(StartCpuProfile().ok());
  go = true;
  busy.join();
  const Profile p = RoundTrip(StopCpuProfile());
  // The busy thread is the only one that runs for long; the others add a sample or two.
  int64_t samples = 0;
  for (const Sample& s : p.samples) samples += s.values[0];
  const int64_t periods = cpu_nanos / kCpuPeriodNanos;
  std::printf("cpu profile: %lld samples for %lld periods of CPU time with the signal blocked\n",
              static_cast<long long>(samples), static_cast<long long>(periods));
  EXPECT_GE(samples, periods - 1);
  EXPECT_LE(samples, periods + 4);
}

// More signals than the sample buffer holds between two drains: the ones without a slot stay
// in the totals, under a location that says what became of them, and a comment counts them.
TEST(CpuProfile, DroppedSamplesStayInTheTotalsAndAreNamed) {
  InitProfiler();
  ASSERT_TRUE(StartCpuProfile().ok());
  // Bursts until the buffer overflows (the drain runs every 50 ms); bounded, since a slow
  // handler (under a sanitizer) may never outrun the drain.
  int signals = 0;
  const auto give_up = Clock::now() + std::chrono::seconds(2);
  while (CpuSamplesDropped() == 0 && signals < 400000 && Clock::now() < give_up) {
    for (int i = 0; i < 10000; ++i, ++signals) ASSERT_EQ(raise(SIGPROF), 0);
  }
  const bool overflowed = CpuSamplesDropped() > 0;
  const Profile p = RoundTrip(StopCpuProfile());
  if (!overflowed) GTEST_SKIP() << "the signal handler never outran the drain here";
  const int kSignals = signals;
  int64_t total = 0;
  for (const Sample& s : p.samples) total += s.values[0];
  const int64_t dropped = WeightOf(FunctionWeights(p), "[samples dropped");
  std::printf("cpu profile: %d signals, %lld samples, %lld of them dropped\n", kSignals,
              static_cast<long long>(total), static_cast<long long>(dropped));
  EXPECT_GE(total, kSignals);
  ASSERT_GT(dropped, 0);
  ASSERT_EQ(p.comments.size(), 1u);
  EXPECT_EQ(p.comments[0].rfind(std::to_string(dropped) + " samples dropped", 0), 0u) << p.comments[0];
  const std::string text = ProfileText("profile", p);
  EXPECT_NE(text.find("# " + p.comments[0] + "\n"), std::string::npos) << text.substr(0, 400);
  EXPECT_NE(text.find("#\t[samples dropped"), std::string::npos);
}

TEST(CpuProfile, StraySignalAfterStopIsIgnored) {
  ASSERT_TRUE(StartCpuProfile().ok());
  (void)StopCpuProfile();
  // SIGPROF's default action would end the process.
  ASSERT_EQ(raise(SIGPROF), 0);
  ASSERT_TRUE(StartCpuProfile().ok());
  const Profile p = StopCpuProfile();
  EXPECT_EQ(p.sample_types.size(), 2u);
}

TEST(CpuProfile, OnlyOneRunsAtATime) {
  ASSERT_TRUE(StartCpuProfile().ok());
  const Error second = StartCpuProfile();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.message(), "cpu profiling already in use");
  EXPECT_TRUE(second.Is(ErrorKind::kBusy));
  (void)StopCpuProfile();
  ASSERT_TRUE(StartCpuProfile().ok());
  (void)StopCpuProfile();
}

TEST(CpuProfile, StopWithoutStartGivesAValidEmptyProfile) {
  const Profile p = RoundTrip(StopCpuProfile());
  EXPECT_EQ(p.sample_types.size(), 2u);
  EXPECT_TRUE(p.samples.empty());
}

__attribute__((noinline)) std::vector<std::unique_ptr<char[]>> AllocateForHeapProfile() {
  std::vector<std::unique_ptr<char[]>> kept;
  kept.reserve(65536);
  for (int i = 0; i < 65536; ++i) kept.emplace_back(new char[1024]);
  return kept;
}

TEST(HeapProfile, NamesTheAllocatingFunction) {
  if (!HeapHooksInstalled()) GTEST_SKIP() << "operator new is not replaced in this build (sanitizers)";
  auto kept = AllocateForHeapProfile();  // 64 MiB in 1 KiB pieces, alive
  Result<Profile> heap = TakeNamedProfile("heap");
  ASSERT_TRUE(heap.ok());
  const Profile p = RoundTrip(*heap);
  ASSERT_EQ(p.sample_types.size(), 4u);
  const char* const types[] = {"alloc_objects", "alloc_space", "inuse_objects", "inuse_space"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(p.sample_types[i].type, types[i]);
  EXPECT_EQ(p.period_type.type, "space");
  EXPECT_EQ(p.period, 524288);
  EXPECT_EQ(p.default_sample_type, "");
  int64_t inuse_bytes = 0;
  std::map<uint64_t, std::string> names;
  for (const Function& f : p.functions) names[f.id] = f.name;
  std::map<uint64_t, const Location*> locations;
  for (const Location& l : p.locations) locations[l.id] = &l;
  for (const Sample& s : p.samples) {
    bool ours = false;
    for (uint64_t id : s.location_ids) {
      for (const Line& line : locations.at(id)->lines) {
        ours |= names[line.function_id].find("AllocateForHeapProfile") != std::string::npos;
      }
    }
    if (ours) inuse_bytes += s.values[3];
  }
  std::printf("heap profile: %lld in-use bytes attributed to the allocating function (64 MiB real)\n",
              static_cast<long long>(inuse_bytes));
  // Unsampled estimates scatter around the truth; 64 MiB holds ~128 samples.
  EXPECT_GT(inuse_bytes, 32ll << 20);
  EXPECT_LT(inuse_bytes, 128ll << 20);

  kept.clear();
  const Profile after = RoundTrip(*TakeNamedProfile("heap"));
  int64_t still = 0;
  for (const Sample& s : after.samples) still += s.values[3];
  EXPECT_LT(still, inuse_bytes) << "freed objects must leave the in-use figures";

  const Profile allocs = RoundTrip(*TakeNamedProfile("allocs"));
  EXPECT_EQ(allocs.default_sample_type, "alloc_space");
  EXPECT_GT(NamedProfileCount("allocs"), 0);
  Result<std::string> text = NamedProfileText("heap", 1);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->rfind("heap profile: ", 0), 0u) << *text;
  EXPECT_NE(text->find("AllocateForHeapProfile"), std::string::npos) << *text;
}

// The sum of value `index` over the samples whose stack mentions a function containing `part`.
int64_t ValueOf(const Profile& p, std::string_view part, size_t index) {
  std::map<uint64_t, std::string> names;
  for (const Function& f : p.functions) names[f.id] = f.name;
  std::map<uint64_t, const Location*> locations;
  for (const Location& l : p.locations) locations[l.id] = &l;
  int64_t sum = 0;
  for (const Sample& s : p.samples) {
    bool match = false;
    for (uint64_t id : s.location_ids) {
      for (const Line& line : locations.at(id)->lines) {
        match |= names[line.function_id].find(part) != std::string::npos;
      }
    }
    if (match) sum += s.values[index];
  }
  return sum;
}

int64_t InUseBytesOf(const Profile& p, std::string_view part) { return ValueOf(p, part, 3); }

enum class Form { kArray, kNothrow, kAligned, kAlignedNothrow };
constexpr size_t kPiece = 4096;
constexpr size_t kPieces = 4096;  // 16 MiB per form
// 16 MiB holds about 32 samples (a Poisson count). Within a factor of two failed one run in a few
// hundred over the thirteen forms by chance alone; a factor of three fails one in ten thousand,
// and still catches a form left unsampled or weighed by its own size.
constexpr int64_t kLeastEstimate = (16ll << 20) / 3;
constexpr int64_t kMostEstimate = 3 * (16ll << 20);

// One instantiation per form, so that each shows up under its own name.
template <Form kForm>
__attribute__((noinline)) std::vector<void*> AllocateWithForm() {
  std::vector<void*> out;
  out.reserve(kPieces);
  for (size_t i = 0; i < kPieces; ++i) {
    void* p = nullptr;
    if constexpr (kForm == Form::kArray) p = new char[kPiece];
    if constexpr (kForm == Form::kNothrow) p = new (std::nothrow) char[kPiece];
    if constexpr (kForm == Form::kAligned) p = ::operator new (kPiece, std::align_val_t{256});
    if constexpr (kForm == Form::kAlignedNothrow) {
      p = ::operator new (kPiece, std::align_val_t{4096}, std::nothrow);
    }
    out.push_back(p);
  }
  return out;
}

template <Form kForm>
void FreeWithForm(std::vector<void*>& pieces) {
  for (void* p : pieces) {
    if constexpr (kForm == Form::kArray) delete[] static_cast<char*>(p);
    if constexpr (kForm == Form::kNothrow) ::operator delete[](p, std::nothrow);
    if constexpr (kForm == Form::kAligned) {
#if defined(__cpp_sized_deallocation)
      ::operator delete (p, kPiece, std::align_val_t{256});
#else
      ::operator delete (p, std::align_val_t{256});
#endif
    }
    if constexpr (kForm == Form::kAlignedNothrow) {
      ::operator delete (p, std::align_val_t{4096}, std::nothrow);
    }
  }
  // The vector's own buffer was allocated in AllocateWithForm too.
  std::vector<void*>().swap(pieces);
}

TEST(HeapProfile, EveryFormOfNewIsSampledAndEveryFormOfDeleteCredited) {
  if (!HeapHooksInstalled()) GTEST_SKIP() << "operator new is not replaced in this build (sanitizers)";
  std::vector<void*> array = AllocateWithForm<Form::kArray>();
  std::vector<void*> nothrow = AllocateWithForm<Form::kNothrow>();
  std::vector<void*> aligned = AllocateWithForm<Form::kAligned>();
  std::vector<void*> aligned_nothrow = AllocateWithForm<Form::kAlignedNothrow>();
  for (void* p : aligned) EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 256, 0u);
  for (void* p : aligned_nothrow) EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
  const Profile live = RoundTrip(*TakeNamedProfile("heap"));
  const char* const names[] = {"AllocateWithForm<(kv::profiling::(anonymous namespace)::Form)0>",
                               "AllocateWithForm<(kv::profiling::(anonymous namespace)::Form)1>",
                               "AllocateWithForm<(kv::profiling::(anonymous namespace)::Form)2>",
                               "AllocateWithForm<(kv::profiling::(anonymous namespace)::Form)3>"};
  for (const char* name : names) {
    const int64_t bytes = InUseBytesOf(live, name);
    EXPECT_GT(bytes, kLeastEstimate) << name;
    EXPECT_LT(bytes, kMostEstimate) << name;
  }
  FreeWithForm<Form::kArray>(array);
  FreeWithForm<Form::kNothrow>(nothrow);
  FreeWithForm<Form::kAligned>(aligned);
  FreeWithForm<Form::kAlignedNothrow>(aligned_nothrow);
  const Profile freed = RoundTrip(*TakeNamedProfile("heap"));
  for (const char* name : names) EXPECT_EQ(InUseBytesOf(freed, name), 0) << name;
}

// The malloc family, each through its own instantiation so that each shows up under its own
// name; strdup allocates inside the C library.
enum class CForm {
  kMalloc,
  kCalloc,
  kRealloc,
  kPosixMemalign,
  kAlignedAlloc,
  kMemalign,
  kValloc,
  kPvalloc,
  kStrdup
};
constexpr size_t kCPiece = 4096;
constexpr size_t kCPieces = 4096;  // 16 MiB per form

template <CForm kForm>
__attribute__((noinline)) void* AllocateWithCForm(const char* text) {
  void* p = nullptr;
  if constexpr (kForm == CForm::kMalloc) p = malloc(kCPiece);
  if constexpr (kForm == CForm::kCalloc) p = calloc(kCPiece / 16, 16);
  if constexpr (kForm == CForm::kRealloc) p = realloc(malloc(16), kCPiece);
  if constexpr (kForm == CForm::kPosixMemalign) {
    if (posix_memalign(&p, 64, kCPiece) != 0) p = nullptr;
  }
  if constexpr (kForm == CForm::kAlignedAlloc) p = aligned_alloc(256, kCPiece);
  if constexpr (kForm == CForm::kMemalign) p = memalign(128, kCPiece);
  if constexpr (kForm == CForm::kValloc) p = valloc(kCPiece);
  if constexpr (kForm == CForm::kPvalloc) p = pvalloc(kCPiece);
  if constexpr (kForm == CForm::kStrdup) p = strdup(text);
  asm volatile("" : : "r"(p) : "memory");  // no tail call: this frame stays on the stack
  return p;
}

template <CForm kForm>
__attribute__((noinline)) std::vector<void*> AllocateManyWithCForm(const char* text) {
  std::vector<void*> out;
  out.reserve(kCPieces);
  for (size_t i = 0; i < kCPieces; ++i) out.push_back(AllocateWithCForm<kForm>(text));
  return out;
}

TEST(HeapProfile, EveryFormOfMallocIsSampledAndEveryFreeCredited) {
  if (!HeapHooksInstalled()) GTEST_SKIP() << "malloc is not interposed in this build (sanitizers)";
  const std::string text(kCPiece - 1, 'x');
  std::vector<std::vector<void*>> pieces = {
      AllocateManyWithCForm<CForm::kMalloc>(text.c_str()),
      AllocateManyWithCForm<CForm::kCalloc>(text.c_str()),
      AllocateManyWithCForm<CForm::kRealloc>(text.c_str()),
      AllocateManyWithCForm<CForm::kPosixMemalign>(text.c_str()),
      AllocateManyWithCForm<CForm::kAlignedAlloc>(text.c_str()),
      AllocateManyWithCForm<CForm::kMemalign>(text.c_str()),
      AllocateManyWithCForm<CForm::kValloc>(text.c_str()),
      AllocateManyWithCForm<CForm::kPvalloc>(text.c_str()),
      AllocateManyWithCForm<CForm::kStrdup>(text.c_str()),
  };
  const size_t alignments[] = {16, 16, 16, 64, 256, 128, 4096, 4096, 1};
  for (size_t form = 0; form < pieces.size(); ++form) {
    for (void* p : pieces[form]) {
      ASSERT_NE(p, nullptr) << form;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignments[form], 0u) << form;
    }
  }
  const Profile live = RoundTrip(*TakeNamedProfile("heap"));
  for (size_t form = 0; form < pieces.size(); ++form) {
    const std::string name =
        fmt::format("AllocateWithCForm<(kv::profiling::(anonymous namespace)::CForm){}>", form);
    const int64_t bytes = InUseBytesOf(live, name);
    EXPECT_GT(bytes, kLeastEstimate) << name;
    EXPECT_LT(bytes, kMostEstimate) << name;
  }
  for (std::vector<void*>& form : pieces) {
    for (void* p : form) free(p);
  }
  const Profile freed = RoundTrip(*TakeNamedProfile("heap"));
  for (size_t form = 0; form < pieces.size(); ++form) {
    const std::string name =
        fmt::format("AllocateWithCForm<(kv::profiling::(anonymous namespace)::CForm){}>", form);
    EXPECT_EQ(InUseBytesOf(freed, name), 0) << name;
  }
}

// Blocks of 8 MiB and more are sampled all but surely (with probability 1 - e^-16).
constexpr size_t kBig = size_t{8} << 20;

__attribute__((noinline)) char* AllocateBigToGrow() {
  char* p = static_cast<char*>(malloc(kBig));
  asm volatile("" : : "r"(p) : "memory");
  return p;
}

__attribute__((noinline)) char* ReallocBig(void* p, size_t size) {
  char* q = static_cast<char*>(realloc(p, size));
  asm volatile("" : : "r"(q) : "memory");
  return q;
}

__attribute__((noinline)) char* ReallocSmallIntoBig(void* p) {
  char* q = static_cast<char*>(realloc(p, kBig));
  asm volatile("" : : "r"(q) : "memory");
  return q;
}

bool HoldsPattern(const char* p, size_t size) {
  for (size_t i = 0; i < size; i += 4093) {
    if (p[i] != static_cast<char>(i * 31)) return false;
  }
  return p[size - 1] == static_cast<char>((size - 1) * 31);
}

// realloc into, within and out of sampled blocks keeps the bytes, moves the in-use figure to the
// site of the realloc and credits the old block's free; realloc(p, 0) frees a sampled block.
TEST(HeapProfile, ReallocOfASampledBlockKeepsItsBytesAndMovesItsRecord) {
  if (!HeapHooksInstalled()) GTEST_SKIP() << "malloc is not interposed in this build (sanitizers)";
  char* p = AllocateBigToGrow();
  ASSERT_NE(p, nullptr);
  ASSERT_NE(SampledHeaderOf(p), nullptr);
  EXPECT_EQ(malloc_usable_size(p), kBig);
  for (size_t i = 0; i < kBig; ++i) p[i] = static_cast<char>(i * 31);
  char* grown = ReallocBig(p, 2 * kBig);
  ASSERT_NE(grown, nullptr);
  ASSERT_NE(SampledHeaderOf(grown), nullptr);
  EXPECT_TRUE(HoldsPattern(grown, kBig));
  const Profile live = RoundTrip(*TakeNamedProfile("heap"));
  EXPECT_EQ(InUseBytesOf(live, "AllocateBigToGrow"), 0);
  EXPECT_NEAR(static_cast<double>(InUseBytesOf(live, "ReallocBig")), 2.0 * kBig, 1024);

  char* shrunk = ReallocBig(grown, 1000);
  ASSERT_NE(shrunk, nullptr);
  EXPECT_TRUE(HoldsPattern(shrunk, 1000));
  EXPECT_GE(malloc_usable_size(shrunk), 1000u);
  const Profile after_shrink = RoundTrip(*TakeNamedProfile("heap"));
  EXPECT_LT(InUseBytesOf(after_shrink, "ReallocBig"), int64_t{1} << 20);
  free(shrunk);

  char* small = static_cast<char*>(malloc(16));
  ASSERT_NE(small, nullptr);
  std::memcpy(small, "kestrel-vitrine", 16);
  char* big = ReallocSmallIntoBig(small);
  ASSERT_NE(big, nullptr);
  ASSERT_NE(SampledHeaderOf(big), nullptr);
  EXPECT_STREQ(big, "kestrel-vitrine");
  EXPECT_GT(InUseBytesOf(RoundTrip(*TakeNamedProfile("heap")), "ReallocSmallIntoBig"), 0);
  EXPECT_EQ(realloc(big, 0), nullptr);
  EXPECT_EQ(InUseBytesOf(RoundTrip(*TakeNamedProfile("heap")), "ReallocSmallIntoBig"), 0);
}

// A sampled calloc is zeroed, also where the C library hands out memory that held other bytes.
TEST(HeapProfile, SampledCallocIsZeroed) {
  if (!HeapHooksInstalled()) GTEST_SKIP() << "malloc is not interposed in this build (sanitizers)";
  constexpr size_t kSize = 64 << 10;  // below the C library's mmap threshold: reused memory
  std::vector<void*> blocks;
  for (int i = 0; i < 64; ++i) {
    void* p = malloc(kSize);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xa5, kSize);
    blocks.push_back(p);
  }
  for (void* p : blocks) free(p);
  blocks.clear();
  int sampled = 0;
  const std::vector<char> zeros(kSize, 0);
  // About one in nine is sampled; 400 tries find eight all but surely.
  for (int i = 0; i < 400 && sampled < 8; ++i) {
    void* p = calloc(1, kSize);
    ASSERT_NE(p, nullptr);
    blocks.push_back(p);
    if (SampledHeaderOf(p) == nullptr) continue;
    ++sampled;
    EXPECT_EQ(std::memcmp(p, zeros.data(), kSize), 0);
  }
  EXPECT_EQ(sampled, 8);
  for (void* p : blocks) free(p);
}

// A known number of allocations of known sizes, each freed at once: the allocations profile's
// unsampled figures come within 20 % of the truth. Each size has enough bytes for ~400 samples,
// which puts 20 % at four standard deviations.
template <size_t kSize>
__attribute__((noinline)) void AllocateAndFreeKnownNumber(int64_t count, bool with_new) {
  for (int64_t i = 0; i < count; ++i) {
    char* p = with_new ? new char[kSize] : static_cast<char*>(malloc(kSize));
    asm volatile("" : : "r"(p) : "memory");
    if (with_new) {
      delete[] p;
    } else {
      free(p);
    }
  }
}

TEST(HeapProfile, AllocationCountsAndBytesMatchAKnownWorkload) {
  if (!HeapHooksInstalled()) GTEST_SKIP() << "malloc is not interposed in this build (sanitizers)";
  constexpr int64_t kBytesPerCase = int64_t{400} * kHeapSampleRate;
  const struct {
    void (*run)(int64_t, bool);
    size_t size;
    bool with_new;
    const char* name;
  } cases[] = {
      {&AllocateAndFreeKnownNumber<48>, 48, false, "AllocateAndFreeKnownNumber<48ul>"},
      {&AllocateAndFreeKnownNumber<3000>, 3000, true, "AllocateAndFreeKnownNumber<3000ul>"},
      {&AllocateAndFreeKnownNumber<300000>, 300000, false, "AllocateAndFreeKnownNumber<300000ul>"},
  };
  const Profile before = *TakeNamedProfile("allocs");
  for (const auto& c : cases) c.run(kBytesPerCase / static_cast<int64_t>(c.size), c.with_new);
  Result<Profile> delta = SubtractProfile(*TakeNamedProfile("allocs"), before);
  ASSERT_TRUE(delta.ok()) << delta.error().message();
  for (const auto& c : cases) {
    const int64_t count = kBytesPerCase / static_cast<int64_t>(c.size);
    const double objects = static_cast<double>(ValueOf(*delta, c.name, 0)) / static_cast<double>(count);
    const double bytes = static_cast<double>(ValueOf(*delta, c.name, 1)) /
                         static_cast<double>(count * static_cast<int64_t>(c.size));
    std::printf("allocs profile, %lld allocations of %zu B by %s: objects x%.3f, bytes x%.3f\n",
                static_cast<long long>(count), c.size, c.with_new ? "new" : "malloc", objects, bytes);
    EXPECT_NEAR(objects, 1.0, 0.2) << c.name;
    EXPECT_NEAR(bytes, 1.0, 0.2) << c.name;
  }
}

// Live blocks from both families, each marked with whether new made it: 32 MiB of small ones
// (256 B to 16 KiB) and 96 MiB of large ones (512 KiB to 2 MiB), which most often are sampled
// and so keep the estimate's spread small.
__attribute__((noinline)) std::vector<std::pair<void*, bool>> KeepMixedBlocks() {
  std::vector<std::pair<void*, bool>> kept;
  uint64_t x = 88172645463325252ull;
  const auto keep = [&](int64_t bytes, size_t least, size_t spread) {
    for (int64_t total = 0; total < bytes;) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      const size_t size = least + x % spread;
      const bool with_new = x % 2 == 0;
      kept.emplace_back(with_new ? ::operator new(size) : malloc(size), with_new);
      total += static_cast<int64_t>(size);
    }
  };
  keep(int64_t{32} << 20, 256, 16384);
  keep(int64_t{96} << 20, 512 << 10, 1536 << 10);
  return kept;
}

// In steady state the heap profile's in-use bytes come within 20 % of what the allocator has
// live (in use plus mmapped), the whole process counted: the test's blocks and the rest.
TEST(HeapProfile, InUseMatchesTheAllocatorsLiveBytes) {
  if (!HeapHooksInstalled()) GTEST_SKIP() << "malloc is not interposed in this build (sanitizers)";
  std::vector<std::pair<void*, bool>> kept = KeepMixedBlocks();
  (void)TakeNamedProfile("heap");  // what symbolizing a heap profile loads is loaded
  const Profile p = *TakeNamedProfile("heap");
  int64_t in_use = 0;
  for (const Sample& s : p.samples) in_use += s.values[3];
  const struct mallinfo2 m = mallinfo2();
  const auto live = static_cast<double>(m.uordblks + m.hblkhd);
  std::printf("heap profile: %lld bytes in use, allocator's live bytes %.0f: ratio %.3f\n",
              static_cast<long long>(in_use), live, static_cast<double>(in_use) / live);
  EXPECT_NEAR(static_cast<double>(in_use) / live, 1.0, 0.2);
  for (const auto& [block, with_new] : kept) {
    if (with_new) {
      ::operator delete(block);
    } else {
      free(block);
    }
  }
}

// The index page shows for heap and allocs the number of records their profiles hold, stacks
// whose objects were all freed included.
TEST(HeapProfile, IndexCountIsTheNumberOfRecordsTheProfileHolds) {
  if (!HeapHooksInstalled()) GTEST_SKIP() << "malloc is not interposed in this build (sanitizers)";
  AllocateAndFreeKnownNumber<300000>(64, false);  // records with nothing left in use
  std::vector<void*> kept = AllocateManyWithCForm<CForm::kMalloc>("");
  // Taking a profile may add records of its own (symbolizing allocates), and so may any
  // allocation between two counts; take the profile and both counts between two equal counts.
  bool compared = false;
  for (int attempt = 0; attempt < 200 && !compared; ++attempt) {
    const int64_t before = NamedProfileCount("heap");
    const int64_t allocs = NamedProfileCount("allocs");
    const Profile p = *TakeNamedProfile("heap");
    if (NamedProfileCount("heap") != before) continue;
    EXPECT_EQ(static_cast<int64_t>(p.samples.size()), before);
    EXPECT_EQ(allocs, before);
    compared = true;
  }
  EXPECT_TRUE(compared) << "the heap kept growing";
  for (void* p : kept) free(p);
}

__attribute__((noinline)) std::vector<std::unique_ptr<char[]>> AllocateBetweenSnapshots() {
  std::vector<std::unique_ptr<char[]>> kept;
  for (int i = 0; i < 32768; ++i) kept.emplace_back(new char[1024]);
  return kept;
}

TEST(HeapProfile, DeltaOfTwoSnapshotsHoldsWhatHappenedBetween) {
  if (!HeapHooksInstalled()) GTEST_SKIP() << "operator new is not replaced in this build (sanitizers)";
  const Profile before = *TakeNamedProfile("heap");
  auto kept = AllocateBetweenSnapshots();  // 32 MiB
  const Profile after = *TakeNamedProfile("heap");
  Result<Profile> delta = SubtractProfile(after, before);
  ASSERT_TRUE(delta.ok()) << delta.error().message();
  const Profile d = RoundTrip(*delta);
  const int64_t ours = InUseBytesOf(d, "AllocateBetweenSnapshots");
  EXPECT_GT(ours, 16ll << 20);
  EXPECT_LT(ours, 64ll << 20);
  // Stacks that did not change between the snapshots cancel out.
  for (const Sample& s : d.samples) {
    bool all_zero = true;
    for (int64_t v : s.values) all_zero &= v == 0;
    EXPECT_FALSE(all_zero);
  }
  EXPECT_EQ(d.time_nanos, after.time_nanos);
  EXPECT_EQ(d.duration_nanos, after.time_nanos - before.time_nanos);
}

// A thread parks here until released, so that the threads profile can look for it. It waits on
// a condition variable, so that it sleeps (state S) but for the moments a signal wakes it.
std::mutex g_park_mutex;
std::condition_variable g_park_cv;
bool g_release_parked = false;

__attribute__((noinline)) void ParkedInKnownFunctionForProfiler() {
  std::unique_lock lock(g_park_mutex);
  g_park_cv.wait(lock, [] { return g_release_parked; });
}

class ThreadsProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(g_park_mutex);
      g_release_parked = false;
    }
    parked_ = std::thread(ParkedInKnownFunctionForProfiler);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  void TearDown() override {
    {
      std::lock_guard lock(g_park_mutex);
      g_release_parked = true;
    }
    g_park_cv.notify_all();
    parked_.join();
  }
  std::thread parked_;
};

TEST_F(ThreadsProfileTest, GroupedTextNamesTheParkedFunction) {
  Result<std::string> text = NamedProfileText("threads", 1);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->rfind("threads profile: total ", 0), 0u) << *text;
  EXPECT_NE(text->find("ParkedInKnownFunctionForProfiler"), std::string::npos) << *text;
  EXPECT_NE(text->find("\n1 @ 0x"), std::string::npos) << *text;
  EXPECT_NE(text->find("#\t0x"), std::string::npos) << *text;
  EXPECT_NE(text->find("profiler_test.cpp:"), std::string::npos) << *text;
}

TEST_F(ThreadsProfileTest, FullDumpListsEveryThreadWithNameStateAndFrames) {
  Result<std::string> text = NamedProfileText("threads", 2);
  ASSERT_TRUE(text.ok());
  const std::string& t = *text;
  EXPECT_NE(t.find("ParkedInKnownFunctionForProfiler"), std::string::npos) << t;
  EXPECT_NE(t.find("profiler_test.cpp:"), std::string::npos) << t;
  EXPECT_NE(t.find("\"" + ThreadName(getpid()) + "\""), std::string::npos) << t;  // the threads' comm
  EXPECT_NE(t.find("[S (sleeping)]"), std::string::npos) << t;
  EXPECT_EQ(t.find(":0 +"), std::string::npos) << "a frame without a line reads as line 0:\n" << t;
  size_t threads = 0;
  for (size_t at = t.find("thread "); at != std::string::npos; at = t.find("\nthread ", at + 1)) ++threads;
  EXPECT_GE(threads, 2u);
  EXPECT_EQ(NamedProfileCount("threads"), static_cast<int64_t>(threads));
}

TEST_F(ThreadsProfileTest, ProfileCountsEveryThread) {
  Result<Profile> p = TakeNamedProfile("threads");
  ASSERT_TRUE(p.ok());
  const Profile decoded = RoundTrip(*p);
  ASSERT_EQ(decoded.sample_types.size(), 1u);
  EXPECT_EQ(decoded.sample_types[0].type, "threads");
  int64_t total = 0;
  for (const Sample& s : decoded.samples) total += s.values[0];
  EXPECT_GE(total, 2);
  EXPECT_GT(
      FunctionWeights(decoded)["kv::profiling::(anonymous namespace)::ParkedInKnownFunctionForProfiler()"],
      0);
}

// A thread that blocks every signal cannot answer; the dump lists it without a stack and still
// returns, after the wait's time-out.
TEST(ThreadsProfile, AThreadThatCannotAnswerIsListedWithoutItsStack) {
  std::atomic<bool> release{false};
  std::atomic<pid_t> tid{0};
  std::thread deaf([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    pthread_setname_np(pthread_self(), "deaf");
    tid = gettid();
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  while (tid.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto start = Clock::now();
  Result<std::string> text = NamedProfileText("threads", 2);
  const auto took = Clock::now() - start;
  Result<Profile> profile = TakeNamedProfile("threads");
  release = true;
  deaf.join();
  ASSERT_TRUE(text.ok());
  const std::string header = "thread " + std::to_string(tid.load()) + " ";
  const size_t at = text->find(header);
  ASSERT_NE(at, std::string::npos) << *text;
  EXPECT_NE(text->find("(stack not available", at), std::string::npos) << *text;
  EXPECT_LT(took, std::chrono::seconds(5));
  // In the profile its record keeps one location, which names the reason, so readers count it.
  ASSERT_TRUE(profile.ok());
  const Profile decoded = RoundTrip(*profile);
  for (const Sample& s : decoded.samples) EXPECT_FALSE(s.location_ids.empty());
  EXPECT_EQ(FunctionWeights(decoded)["[thread deaf: stack not available, the thread did not answer]"], 1);
}

TEST(NamedProfiles, EveryNameGivesAValidProfile) {
  const std::vector<std::string> want = {"allocs", "block", "heap", "mutex", "threadcreate", "threads"};
  EXPECT_EQ(NamedProfileNames(), want);
  for (const std::string& name : NamedProfileNames()) {
    EXPECT_TRUE(IsNamedProfile(name));
    EXPECT_FALSE(NamedProfileDescription(name).empty()) << name;
    Result<Profile> p = TakeNamedProfile(name);
    ASSERT_TRUE(p.ok()) << name;
    RoundTrip(*p);
    Result<std::string> text = NamedProfileText(name, 1);
    ASSERT_TRUE(text.ok()) << name;
    EXPECT_FALSE(text->empty()) << name;
  }
  EXPECT_FALSE(IsNamedProfile("spindle"));
  EXPECT_FALSE(TakeNamedProfile("nosuch").ok());
  EXPECT_FALSE(NamedProfileText("nosuch", 1).ok());
  EXPECT_EQ(NamedProfileCount("nosuch"), 0);
}

TEST(NamedProfiles, DescriptionsNameTheirQueryParameters) {
  EXPECT_NE(NamedProfileDescription("heap").find("gc=1"), std::string_view::npos);
  EXPECT_NE(NamedProfileDescription("threads").find("debug=2"), std::string_view::npos);
  EXPECT_EQ(NamedProfileDescription("nosuch"), "");
}

// Named profiles are read by any number of requests at once, also while a CPU profile runs.
TEST(NamedProfiles, MayBeTakenConcurrentlyWhileACpuProfileRuns) {
  ASSERT_TRUE(StartCpuProfile().ok());
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&failures, r] {
      for (int i = 0; i < 5; ++i) {
        const std::string& name = NamedProfileNames()[static_cast<size_t>((r + i) % 6)];
        Result<Profile> p = TakeNamedProfile(name);
        if (!p.ok() || !DecodePprof(EncodePprof(*p)).ok()) ++failures;
        if (!NamedProfileText(name, 1 + i % 2).ok()) ++failures;
      }
    });
  }
  for (auto& t : readers) t.join();
  const Profile cpu = RoundTrip(StopCpuProfile());
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(cpu.sample_types.size(), 2u);
}

TEST(NamedProfiles, ContentionProfilesAreEmpty) {
  for (const char* name : {"block", "mutex"}) {
    const Profile p = RoundTrip(*TakeNamedProfile(name));
    ASSERT_EQ(p.sample_types.size(), 2u);
    EXPECT_EQ(p.sample_types[0].type, "contentions");
    EXPECT_EQ(p.sample_types[1].type, "delay");
    EXPECT_EQ(p.sample_types[1].unit, "nanoseconds");
    EXPECT_TRUE(p.samples.empty());
    EXPECT_EQ(NamedProfileCount(name), 0);
  }
}

__attribute__((noinline)) void CreateThreadForProfiler() {
  std::thread([] {}).join();
}

// Readers keep only the samples that have a location: each one here has. A location in the
// program's own code names its functions, and ours with file and line (the tests are built with
// line tables; the test framework's archive is not). One in a system library may be unnamed
// (without debug packages its symbol table may hold nothing there) and then keeps its address
// and mapping, which readers show as library+offset.
void ExpectEverySampleLocated(const Profile& p) {
  ASSERT_FALSE(p.mappings.empty());
  const std::string& program = p.mappings.front().filename;
  std::map<uint64_t, const Mapping*> mappings;
  for (const Mapping& m : p.mappings) mappings[m.id] = &m;
  std::map<uint64_t, const Function*> functions;
  for (const Function& f : p.functions) functions[f.id] = &f;
  std::map<uint64_t, const Location*> locations;
  for (const Location& l : p.locations) locations[l.id] = &l;
  for (const Sample& s : p.samples) {
    ASSERT_FALSE(s.location_ids.empty()) << ::testing::PrintToString(s.labels);
    for (uint64_t id : s.location_ids) {
      ASSERT_TRUE(locations.contains(id)) << id;
      const Location& l = *locations[id];
      if (l.address == 0) {  // a stack that is not known, named by what it stands for
        ASSERT_EQ(l.lines.size(), 1u) << id;
        EXPECT_FALSE(functions.at(l.lines[0].function_id)->name.empty()) << id;
        continue;
      }
      ASSERT_TRUE(mappings.contains(l.mapping_id)) << std::hex << l.address;
      const bool own = mappings[l.mapping_id]->filename == program;
      if (own) {
        EXPECT_FALSE(l.lines.empty()) << std::hex << l.address;
      }
      for (const Line& line : l.lines) {
        const Function& f = *functions.at(line.function_id);
        EXPECT_FALSE(f.name.empty()) << std::hex << l.address;
        if (own && f.name.starts_with("kv::")) {
          EXPECT_FALSE(f.filename.empty()) << f.name;
          EXPECT_GT(line.line, 0) << f.name;
        }
      }
    }
  }
}

TEST(NamedProfiles, ThreadCreateRecordsTheCreatingStack) {
  const int64_t before = NamedProfileCount("threadcreate");
  CreateThreadForProfiler();
  const int64_t after = NamedProfileCount("threadcreate");
  const Profile p = RoundTrip(*TakeNamedProfile("threadcreate"));
  ExpectEverySampleLocated(p);
  if (p.comments.empty()) {
    EXPECT_EQ(after, before + 1);
    EXPECT_GT(FunctionWeights(p)["kv::profiling::(anonymous namespace)::CreateThreadForProfiler()"], 0);
    return;
  }
  // Without the creation hook: one record per live thread, this one among them, and the text
  // form lists it by the name of its location instead of a stack.
  EXPECT_GE(after, 1);
  const std::string mine = "[thread " + ThreadName(gettid()) + ": creation stack not recorded]";
  EXPECT_GE(FunctionWeights(p)[mine], 1) << ::testing::PrintToString(FunctionWeights(p));
  Result<std::string> text = NamedProfileText("threadcreate", 1);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("1 @\n# label thread=" + ThreadName(gettid()) +
                       "\n# label tid=" + std::to_string(gettid()) + "\n#\t" + mine + "\n"),
            std::string::npos)
      << *text;
}

// A record whose stack is not known gets one location without address or mapping, shared by
// the records of the same name, in the encoded profile and in the text form.
TEST(ProfileBuilder, RecordsWithoutAStackHaveOneLocationThatSaysSo) {
  ProfileBuilder builder({{"threadcreate", "count"}}, {"threadcreate", "count"}, 1, ProcessCode());
  builder.AddUnknownStack("[no stack: a]", {1}, {Label{"tid", "", 7, ""}});
  builder.AddUnknownStack("[no stack: a]", {1}, {Label{"tid", "", 8, ""}});
  builder.AddUnknownStack("[no stack: b]", {2});
  const uintptr_t known = reinterpret_cast<uintptr_t>(&BusyLoopForProfiler) + 1;
  builder.Add(std::span<const uintptr_t>(&known, 1), {4});
  const Profile p = RoundTrip(builder.Build());
  ExpectEverySampleLocated(p);
  ASSERT_EQ(p.samples.size(), 4u);
  EXPECT_EQ(p.samples[0].location_ids, p.samples[1].location_ids);
  EXPECT_NE(p.samples[0].location_ids, p.samples[2].location_ids);
  const std::map<std::string, int64_t> weights = FunctionWeights(p);
  EXPECT_EQ(weights.at("[no stack: a]"), 2);
  EXPECT_EQ(weights.at("[no stack: b]"), 2);
  EXPECT_EQ(WeightOf(weights, "BusyLoopForProfiler"), 4);
  for (const Location& l : p.locations) {
    EXPECT_EQ(l.address == 0, l.mapping_id == 0) << l.id;
  }
  const std::string text = ProfileText("threadcreate", p);
  EXPECT_NE(text.find("1 @\n# label tid=7\n#\t[no stack: a]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("2 @\n#\t[no stack: b]\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("@ 0x0"), std::string::npos) << text;
  EXPECT_EQ(text.find("\t0x0\t"), std::string::npos) << text;
}

TEST(Trace, JsonHasMetadataAndRecordedEvents) {
  ASSERT_TRUE(StartTrace().ok());
  const Error second = StartTrace();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.message(), "tracing is already enabled");
  EXPECT_TRUE(second.Is(ErrorKind::kBusy));
  const int64_t start = trace::NowNanos();
  std::thread([] {
    trace::Begin("handle \"request\"");
    trace::End();
  }).join();
  trace::Instant("accept", "http");
  trace::Complete("write", start, "http");
  const std::string json = StopTrace();
  EXPECT_EQ(json.rfind("{\"traceEvents\":[", 0), 0u);
  EXPECT_NE(json.find("\"displayTimeUnit\":\"ns\"}"), std::string::npos);
  EXPECT_NE(json.find("\"name\":\"process_name\""), std::string::npos);
  EXPECT_NE(json.find("\"name\":\"thread_name\""), std::string::npos);
  EXPECT_NE(json.find("handle \\\"request\\\""), std::string::npos);
  EXPECT_NE(json.find("\"ph\":\"X\""), std::string::npos);
  // A JSON parser must accept it; Python's is at hand on every machine that runs the tests.
  const std::string path = ::testing::TempDir() + "trace_test_" + std::to_string(getpid()) + ".json";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fwrite(json.data(), 1, json.size(), f);
  std::fclose(f);
  const std::string check =
      "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
      "e=d[\"traceEvents\"]; assert d[\"displayTimeUnit\"]==\"ns\"; "
      "assert any(x[\"ph\"]==\"M\" and x[\"name\"]==\"thread_name\" for x in e); "
      "assert any(x[\"name\"]==\"accept\" and x[\"ph\"]==\"i\" for x in e); "
      "assert sum(x[\"ph\"]==\"B\" for x in e)==sum(x[\"ph\"]==\"E\" for x in e)==1' " +
      path;
  EXPECT_EQ(std::system(check.c_str()), 0) << json;
  std::remove(path.c_str());
  // Tracing is off again: events are no longer recorded.
  EXPECT_FALSE(trace::Enabled());
  ASSERT_TRUE(StartTrace().ok());
  const std::string empty = StopTrace();
  EXPECT_EQ(empty.find("\"accept\""), std::string::npos);
}

// Bytes under a label without a size, in a section of their own that no compile unit's ranges
// cover: nothing in the program says what function they belong to.
asm(R"(
  .pushsection .text.kv_code_without_symbol, "ax", @progbits
  .globl kv_label_without_size
  .type kv_label_without_size, @function
kv_label_without_size:
  .fill 32, 1, 0x90
  ret
  .popsection
)");
extern "C" void kv_label_without_size();

TEST(Symbols, NoNameIsGuessedOutsideASymbolsExtent) {
  const auto address = reinterpret_cast<uintptr_t>(&kv_label_without_size) + 16;
  const Symbol symbol = Symbolize(address);
  EXPECT_TRUE(symbol.frames.empty()) << symbol.frames.front().function;
  EXPECT_FALSE(FunctionNameAt(address).has_value());
  // The location keeps its address and mapping, and is named by where it is, in the profile as
  // in its text form; a name that is no symbol's, so the mapping claims no functions for it.
  ProfileBuilder builder({{"threadcreate", "count"}}, {"threadcreate", "count"}, 1, ProcessCode());
  builder.Add(std::span<const uintptr_t>(&address, 1), {1});
  const Profile p = RoundTrip(builder.Build());
  ASSERT_EQ(p.locations.size(), 1u);
  EXPECT_EQ(p.locations[0].mapping_id, p.mappings.front().id);
  ASSERT_EQ(p.locations[0].lines.size(), 1u);
  const std::string file = symbol.module.substr(symbol.module.rfind('/') + 1);
  const std::string place = fmt::format("{}+{:#x}", file, symbol.module_offset);
  EXPECT_EQ(p.functions[p.locations[0].lines[0].function_id - 1].name, place);
  EXPECT_FALSE(p.mappings.front().has_functions);
  const std::string text = ProfileText("threadcreate", p);
  EXPECT_NE(text.find(fmt::format("{:#x}\t{}\n", address, place)), std::string::npos) << text;
  EXPECT_EQ(symbol.module, p.mappings.front().filename);
}

// Without debug files (the global environment below hides them), a library function is still
// named by the library's own dynamic symbol table.
TEST(Symbols, LibraryFunctionIsNamedFromItsSymbolTable) {
  const auto address = reinterpret_cast<uintptr_t>(&::getpid) + 1;
  const Symbol symbol = Symbolize(address);
  ASSERT_FALSE(symbol.frames.empty()) << symbol.module;
  EXPECT_TRUE(symbol.frames.back().function.ends_with("getpid")) << symbol.frames.back().function;
  EXPECT_NE(symbol.module.find("libc.so"), std::string::npos) << symbol.module;
  EXPECT_EQ(symbol.function_start, reinterpret_cast<uintptr_t>(&::getpid));
}

// Takes every free descriptor (under a lowered soft limit) for its lifetime.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 1024);
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    exhausted_ = errno == EMFILE;
  }
  ~DescriptorsExhausted() {
    for (int fd : held_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;
  bool exhausted() const { return exhausted_; }

 private:
  rlimit saved_{};
  std::vector<int> held_;
  bool exhausted_ = false;
};

// A profile taken while descriptors are short may lack names, and says so by its error where it
// cannot be taken at all; once descriptors are free again, the next one is whole.
TEST(Symbols, AShortageOfDescriptorsSpoilsOnlyTheProfilesTakenDuringIt) {
  SetDebugInfoSearchPath(g_no_debug_folder);  // a fresh symbolizer, which opens files on use
  const auto address = reinterpret_cast<uintptr_t>(&BusyLoopForProfiler) + 1;
  {
    DescriptorsExhausted short_of_descriptors;
    ASSERT_TRUE(short_of_descriptors.exhausted());
    EXPECT_TRUE(Symbolize(address).frames.empty()) << "no file could be opened";
    Result<Profile> threads = TakeNamedProfile("threads");
    ASSERT_FALSE(threads.ok()) << "a threads profile without the list of threads";
    EXPECT_NE(threads.error().message().find("/proc/self/task"), std::string::npos)
        << threads.error().message();
    EXPECT_FALSE(NamedProfileText("threads", 2).ok());
  }
  const Symbol symbol = Symbolize(address);
  ASSERT_FALSE(symbol.frames.empty());
  EXPECT_NE(symbol.frames.back().function.find("BusyLoopForProfiler"), std::string::npos);
  EXPECT_GT(symbol.frames.front().line, 0);
  EXPECT_TRUE(TakeNamedProfile("threads").ok());
}

TEST(Symbols, FunctionNameAtAKnownFunction) {
  const auto address = reinterpret_cast<uint64_t>(&BusyLoopForProfiler);
  const std::optional<std::string> name = FunctionNameAt(address + 1);
  ASSERT_TRUE(name.has_value());
  EXPECT_NE(name->find("BusyLoopForProfiler"), std::string::npos) << *name;
  EXPECT_FALSE(FunctionNameAt(0).has_value());
  EXPECT_FALSE(FunctionNameAt(8).has_value());
}

}  // namespace
}  // namespace kv::profiling

namespace kv::profiling {
namespace {

// The readability check: a walk over made-up frame records ends at the first one that is
// unreadable, points down the stack, or holds no return address, and never faults.
// Compares the heap sampler's walk with the unwind tables' from a frame `depth` calls down, twice
// (the second walk may reuse what the first kept of the thread's outer frames).
__attribute__((noinline)) void CompareHeapWalks(int depth, int max, std::vector<std::string>& mismatches) {
  if (depth > 0) {
    CompareHeapWalks(depth - 1, max, mismatches);
    asm volatile("" : : : "memory");  // work after the call: no tail call, a frame per level
    return;
  }
  const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  for (int round = 0; round < 2; ++round) {
    uintptr_t walked[kMaxStackDepth];
    uintptr_t unwound[kMaxStackDepth];
    const int n = CaptureHeapStack(frame, walked, max);
    const int m = CaptureStackAbove(frame, unwound, max);
    if (n != m || !std::equal(walked, walked + n, unwound)) {
      mismatches.push_back(fmt::format("max {} round {}: {} frames walked, {} unwound", max, round, n, m));
    }
  }
}

// The heap sampler's walk gives what the unwind tables give: on a thread of the program's own
// code, whose frame records lead to the library's thread start, at several depths and depth
// limits; and on the test's main thread, whose callers include the test framework's code, built
// without frame pointers inside the program's text.
TEST(StackWalk, HeapStackIsTheUnwindTablesStack) {
  InitStackWalk();
  const auto compare_all = [](std::vector<std::string>& mismatches) {
    for (int depth : {0, 3, 20, 60}) {
      for (int max : {4, kHeapStackDepth, kMaxStackDepth}) CompareHeapWalks(depth, max, mismatches);
    }
  };
  // Not under ThreadSanitizer: libunwind's per-thread cache is torn down by a key destructor that
  // takes a lock after the sanitizer has let go of the exiting thread (and the heap hooks, this
  // walk's only user, are not linked there).
#if !defined(__SANITIZE_THREAD__)
  std::vector<std::string> on_thread;
  std::thread([&] { compare_all(on_thread); }).join();
  EXPECT_TRUE(on_thread.empty()) << fmt::format("{}", fmt::join(on_thread, "\n"));
#endif
  std::vector<std::string> on_main;
  compare_all(on_main);
  EXPECT_TRUE(on_main.empty()) << fmt::format("{}", fmt::join(on_main, "\n"));
}

TEST(StackWalk, EndsAtUnreadableOrImplausibleFrames) {
  InitProfiler();
  uintptr_t out[kMaxStackDepth];
  EXPECT_EQ(WalkFrames(0x1000, out, kMaxStackDepth), 0);              // unmapped page
  EXPECT_EQ(WalkFrames(0x7, out, kMaxStackDepth), 0);                 // misaligned
  EXPECT_EQ(WalkFrames(~uintptr_t{0} - 15, out, kMaxStackDepth), 0);  // beyond user space
  alignas(16) uintptr_t records[3][2] = {};
  records[0][0] = reinterpret_cast<uintptr_t>(records[1]);
  records[0][1] = 0x401001;
  records[1][0] = reinterpret_cast<uintptr_t>(records[2]);
  records[1][1] = 0x402001;
  records[2][0] = 0x1000;  // onward into an unmapped page
  records[2][1] = 0x403001;
  ASSERT_EQ(WalkFrames(reinterpret_cast<uintptr_t>(records[0]), out, kMaxStackDepth), 3);
  EXPECT_EQ(out[0], 0x401000u);  // return addresses are stored minus one
  EXPECT_EQ(out[2], 0x403000u);
  records[1][0] = reinterpret_cast<uintptr_t>(records[0]);  // a loop back down the stack
  EXPECT_EQ(WalkFrames(reinterpret_cast<uintptr_t>(records[0]), out, kMaxStackDepth), 2);
  records[1][1] = 0;  // no return address
  EXPECT_EQ(WalkFrames(reinterpret_cast<uintptr_t>(records[0]), out, kMaxStackDepth), 1);
}

// A return address of an earlier call, left in the words of a frame that keeps its record.
__attribute__((noinline)) uintptr_t ReturnAddressOfThisCall() {
  return reinterpret_cast<uintptr_t>(__builtin_return_address(0));
}

__attribute__((noinline)) uintptr_t StaleReturnAddress() {
  const uintptr_t r = ReturnAddressOfThisCall();
  asm volatile("" ::: "memory");
  return r;
}

// Captures the stack of this frame as a signal handler would, with a stale return address among
// its locals; `stale` gets that address, `caller` this function's own return address.
__attribute__((noinline)) int CaptureWithStaleWord(uintptr_t* out, uintptr_t& stale, uintptr_t& caller) {
  volatile uintptr_t locals[4] = {0, StaleReturnAddress(), 0, 0};
  stale = locals[1];
  caller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  ucontext_t uc;
  getcontext(&uc);
  return CaptureSignalStack(&uc, out, kMaxStackDepth);
}

// Words that look like return addresses inside a frame of the program are not taken for callers:
// the walk follows the frame records there, so the stack holds the real caller and not the stale
// call's.
TEST(StackWalk, SignalStackIgnoresStaleReturnAddressesInFramesOfTheProgram) {
  InitProfiler();
  uintptr_t out[kMaxStackDepth];
  uintptr_t stale = 0;
  uintptr_t caller = 0;
  const int depth = CaptureWithStaleWord(out, stale, caller);
  ASSERT_GE(depth, 2);
  const std::vector<uintptr_t> stack(out, out + depth);
  EXPECT_NE(std::find(stack.begin(), stack.end(), caller - 1), stack.end());
  EXPECT_EQ(std::find(stack.begin(), stack.end(), stale - 1), stack.end());
}

// Captures this frame's stack both ways: as a signal handler would from the registers here
// (by the unwind tables of every object, the test's own and the libraries' alike), and by
// libunwind, an unwinder of its own; `walked` leaves out the PC in this frame, so both begin
// with this function's return.
struct TwoWalks {
  std::vector<uintptr_t> walked;
  std::vector<uintptr_t> unwound;
};

__attribute__((noinline)) void CaptureBothWays(TwoWalks& out) {
  ucontext_t uc;
  getcontext(&uc);
  uintptr_t a[kMaxStackDepth];
  const int n = CaptureSignalStack(&uc, a, kMaxStackDepth);
  uintptr_t b[kMaxStackDepth];
  const int m = CaptureStackAbove(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), b, kMaxStackDepth);
  out.walked.assign(a + std::min(n, 1), a + n);
  out.unwound.assign(b, b + m);
}

TwoWalks* g_two_walks = nullptr;

int CompareAndCapture(const void* x, const void* y) {
  CaptureBothWays(*g_two_walks);
  return std::memcmp(x, y, 1);
}

// The walk follows each object's unwind tables to the end of the stack: its frames are the ones
// libunwind finds, through code without frame pointers too (the C library's qsort calling back
// into the test), on the main thread and on a thread of its own, where the last frame is the
// thread's start and nothing the stack holds above it.
TEST(StackWalk, SignalStackFollowsTheUnwindTablesToTheThreadsEntry) {
  InitProfiler();
  const auto check = [](const char* where) {
    TwoWalks direct;
    CaptureBothWays(direct);
    TwoWalks through_library;
    g_two_walks = &through_library;
    char items[2] = {'b', 'a'};
    qsort(items, 2, 1, CompareAndCapture);
    for (const TwoWalks* w : {&direct, &through_library}) {
      ASSERT_GE(w->walked.size(), 3u) << where;
      EXPECT_EQ(w->walked, w->unwound) << where;
    }
    // qsort's own frames sit between the callback and the test.
    EXPECT_GT(through_library.walked.size(), direct.walked.size() + 1) << where;
  };
  check("main thread");
  // Not under ThreadSanitizer: libunwind's per-thread cache is torn down after the sanitizer has
  // let go of the exiting thread (see HeapStackIsTheUnwindTablesStack).
#if !defined(__SANITIZE_THREAD__)
  std::thread([&] { check("own thread"); }).join();
#endif
}

// The C library's signal trampoline, through which the kernel returns from a handler: the
// restorer registered with the SIGPROF handler, asked of the kernel itself (a sanitizer's
// interceptor answers with the handler it was given, without one).
uintptr_t SignalTrampoline() {
  struct KernelSigaction {
    uintptr_t handler;
    unsigned long flags;
    uintptr_t restorer;
    uint64_t mask;
  } action{};
  constexpr unsigned long kRestorerGiven = 0x04000000;  // SA_RESTORER, a kernel-only flag
  if (syscall(SYS_rt_sigaction, SIGPROF, nullptr, &action, sizeof action.mask) != 0) return 0;
  return (action.flags & kRestorerGiven) != 0 ? action.restorer : 0;
}

// A signal may be handed to its handler late, with the registers of the moment it arrived
// (ThreadSanitizer holds one back while the thread is inside its runtime): they can describe a
// stack that is gone by then, and send a rule anywhere. Here the code under a signal trampoline
// (whose saved registers the walk reads from the stack, filling its window of stack words there)
// was stopped at a function's entry with its stack pointer in the last word of memory, so that
// the return address is taken from there: the walk keeps the two frames it knows and ends.
TEST(StackWalk, SignalStackEndsWhereAStackPointerLiesAtTheTopOfMemory) {
  InitProfiler();
  const uintptr_t trampoline = SignalTrampoline();
  ASSERT_NE(trampoline, 0u) << "the C library registers its trampoline with every handler";
  const auto entry = reinterpret_cast<uintptr_t>(&ReturnAddressOfThisCall);
  for (const uintptr_t sp : {~uintptr_t{0} - 7, ~uintptr_t{0} - 3, ~uintptr_t{0}}) {
    ucontext_t interrupted{};  // as the kernel saves it below the trampoline's return
    interrupted.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(entry);
    interrupted.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(sp);
    ucontext_t uc{};
    uc.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(trampoline);
    uc.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(reinterpret_cast<uintptr_t>(&interrupted));
    uintptr_t out[kMaxStackDepth];
    const int depth = CaptureSignalStack(&uc, out, kMaxStackDepth);
    ASSERT_EQ(depth, 2) << std::hex << sp;
    EXPECT_EQ(out[0], trampoline);
    EXPECT_EQ(out[1], entry);  // interrupted, not a call site: stored as it is
  }
}

__attribute__((noinline)) void CaptureDeepDown(int depth, TwoWalks& out) {
  if (depth > 0) {
    CaptureDeepDown(depth - 1, out);
    asm volatile("" : : : "memory");  // work after the call: no tail call, a frame per level
    return;
  }
  CaptureBothWays(out);
}

// A stack deeper than the room for it keeps its innermost frames and its outermost ones, down
// to the thread's start.
TEST(StackWalk, DeepStacksKeepBothEnds) {
  InitProfiler();
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "libunwind's per-thread cache outlives ThreadSanitizer's hold on the thread";
#endif
  std::thread([] {
    TwoWalks deep;
    CaptureDeepDown(200, deep);
    ASSERT_EQ(deep.walked.size(), static_cast<size_t>(kMaxStackDepth) - 1);
    ASSERT_EQ(deep.unwound.size(), static_cast<size_t>(kMaxStackDepth));
    // The capture's own PC is the walk's first frame, and takes a place of the innermost ones.
    const auto inner = static_cast<std::ptrdiff_t>(kInnermostKept - 1);
    EXPECT_TRUE(std::equal(deep.walked.begin(), deep.walked.begin() + inner, deep.unwound.begin()));
    const auto outer = static_cast<std::ptrdiff_t>(kMaxStackDepth - kInnermostKept);
    EXPECT_TRUE(std::equal(deep.walked.end() - outer, deep.walked.end(), deep.unwound.end() - outer));
  }).join();
}

// Functions that are only ever inlined carry no linkage name in the debug information, just a
// short name such as "CallSite"; each reports the address of a call inside its inlined code.
struct InlinedProbe {
  static inline __attribute__((always_inline)) uintptr_t CallSite() { return ReturnAddressOfThisCall() - 1; }
};

namespace probe {
class Word {
 public:
  static inline __attribute__((always_inline)) uintptr_t CallSite() { return ReturnAddressOfThisCall() - 1; }
};
}  // namespace probe

__attribute__((noinline)) uintptr_t CallSiteInInlinedMember() {
  const uintptr_t at = InlinedProbe::CallSite();
  KeepAfterCall(at);
  return at;
}

__attribute__((noinline)) uintptr_t CallSiteInInlinedMemberOfNamespace() {
  const uintptr_t at = probe::Word::CallSite();
  KeepAfterCall(at);
  return at;
}

__attribute__((noinline)) uintptr_t CallSiteInInlinedLambda() {
  const auto call_site = []() __attribute__((always_inline)) { return ReturnAddressOfThisCall() - 1; };
  const uintptr_t at = call_site();
  KeepAfterCall(at);
  return at;
}

// The inlined frame is named with its namespaces and classes, like the demangled name of the
// function it was inlined into, so that equal short names of different functions stay apart.
TEST(Symbols, InlinedFramesWithoutLinkageNameAreQualifiedByTheirScopes) {
  const std::string scope = "kv::profiling::(anonymous namespace)::";
  const struct {
    uintptr_t (*call_site)();
    std::string inlined;
    std::string caller;
  } cases[] = {
      {&CallSiteInInlinedMember, scope + "InlinedProbe::CallSite", "CallSiteInInlinedMember()"},
      {&CallSiteInInlinedMemberOfNamespace, scope + "probe::Word::CallSite",
       "CallSiteInInlinedMemberOfNamespace()"},
      {&CallSiteInInlinedLambda, scope + "CallSiteInInlinedLambda::{lambda}::operator()",
       "CallSiteInInlinedLambda()"},
  };
  for (const auto& c : cases) {
    const Symbol symbol = Symbolize(c.call_site());
    std::vector<std::string> names;
    for (const SymbolFrame& frame : symbol.frames) names.push_back(frame.function);
    ASSERT_GE(names.size(), 2u) << c.inlined;
    EXPECT_EQ(names.front(), c.inlined) << ::testing::PrintToString(names);
    EXPECT_EQ(symbol.frames.front().system_name, c.inlined.substr(c.inlined.rfind("::") + 2));
    EXPECT_EQ(names.back(), scope + c.caller) << ::testing::PrintToString(names);
  }
}

}  // namespace
}  // namespace kv::profiling
