/*
 * Routes requests for named profiles, CPU profiles and execution traces to the collectors that do
 * the work, keeping little state itself: a table of names, a once flag and the trace start time
 * under its mutex. Dispatch is by name, so a new profile needs an entry in the table and a branch
 * in TakeNamedProfile, and one in NamedProfileCount unless its count is 0. Tracing runs as a pair:
 * StopTrace closes the span whose start time StartTrace stored.
 */
#include "pkg/profiling/profiler/profiler.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "pkg/base/trace_events.h"
#include "pkg/profiling/format/profile_builder.h"
#include "pkg/profiling/format/trace_json.h"
#include "pkg/profiling/profiler/cpu_profiler.h"
#include "pkg/profiling/profiler/heap_sampler.h"
#include "pkg/profiling/profiler/named_profiles.h"
#include "pkg/profiling/profiler/stack_walk.h"
#include "pkg/profiling/profiler/symbolizer.h"
#include "pkg/profiling/profiler/thread_creation.h"
#include "pkg/profiling/profiler/thread_stacks.h"

namespace kv::profiling {
namespace {

struct NamedProfile {
  std::string_view name;
  std::string_view description;
};

// Sorted by name.
constexpr NamedProfile kNamedProfiles[] = {
    {"allocs", "A sampling of all past memory allocations (malloc and its family, operator new), "
               "about one per 512 KiB."},
    {"block", "Stack traces that led to blocking on synchronization primitives; this program "
              "does not record them, so the profile is empty."},
    {"heap", "A sampling of the memory allocations of live objects. You can specify the gc GET "
             "parameter to return freed memory to the operating system (malloc_trim) before taking "
             "the heap sample."},
    {"mutex", "Stack traces of holders of contended mutexes; this program does not record them, "
              "so the profile is empty."},
    {"threadcreate", "Stack traces that led to the creation of new OS threads."},
    {"threads", "Stack traces of all current threads. Use debug=2 as a query parameter to export "
                "in the same format as a crash dump: every thread with its name, state and frames."},
};

// The result points into the static table, so it and its string views stay valid for the whole
// run; null means an unknown name.
const NamedProfile* Find(std::string_view name) {
  for (const NamedProfile& p : kNamedProfiles) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

Error UnknownProfile(std::string_view name) {
  return Error::Failure("unknown profile " + std::string(name));
}

std::mutex g_trace_mutex;
int64_t g_trace_start = 0;  // guarded by g_trace_mutex

}  // namespace

void InitProfiler() {
  static std::once_flag once;
  // Concurrent first callers wait here until the handlers are in place, so none returns to a
  // half-installed profiler.
  std::call_once(once, [] {
    InitStackWalk();
    InstallCpuSignalHandler();
    InstallThreadStackHandler();
  });
}

const std::vector<std::string>& NamedProfileNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const NamedProfile& p : kNamedProfiles) out.emplace_back(p.name);
    return out;
  }();
  return names;
}

bool IsNamedProfile(std::string_view name) { return Find(name) != nullptr; }

int64_t NamedProfileCount(std::string_view name) {
  if (name == "heap" || name == "allocs") return HeapRecordCount();
  // The index shows no count it cannot know: 0 when the threads cannot be listed.
  const auto thread_count = [] {
    const Result<std::vector<pid_t>> tids = ListThreads();
    return tids.ok() ? static_cast<int64_t>(tids->size()) : 0;
  };
  if (name == "threads") return thread_count();
  // Without the hooks the profile holds one record per live thread, so 12 live threads count as 12
  // here.
  if (name == "threadcreate") return ThreadHooksInstalled() ? ThreadCreationCount() : thread_count();
  return 0;
}

std::string_view NamedProfileDescription(std::string_view name) {
  const NamedProfile* p = Find(name);
  return p == nullptr ? std::string_view() : p->description;
}

Result<Profile> TakeNamedProfile(std::string_view name) {
  trace::Instant("take profile", "profiler");
  if (name == "heap") return HeapProfile(false);
  if (name == "allocs") return HeapProfile(true);
  if (name == "threads") return ThreadsProfile();
  if (name == "threadcreate") return ThreadCreateProfile();
  if (name == "block" || name == "mutex") return ContentionProfile();
  return UnknownProfile(name);
}

Result<std::string> NamedProfileText(std::string_view name, int debug) {
  // Threads text is built directly, not through TakeNamedProfile, so it leaves no "take profile"
  // trace event. Any debug below 2, 0 included, gives the grouped form; other profiles ignore
  // debug.
  if (name == "threads") return debug >= 2 ? ThreadsDump() : ThreadsText();
  Result<Profile> profile = TakeNamedProfile(name);
  if (!profile.ok()) return profile.error();
  return ProfileText(name, *profile);
}

void ReleaseFreeMemory() { malloc_trim(0); }

Error StartCpuProfile() {
  // The SIGPROF handler must exist before sampling starts, since the signal's default action ends
  // the process.
  InitProfiler();
  return StartCpuSampling();
}

Profile StopCpuProfile() { return StopCpuSampling(); }

Error StartTrace() {
  std::lock_guard lock(g_trace_mutex);
  if (!trace::StartRecording()) return Error::Failure("tracing is already enabled");
  // Set only once recording has begun, so a refused second start leaves the running trace's start
  // time alone.
  g_trace_start = trace::NowNanos();
  trace::Instant("trace start", "profiler");
  return Error();
}

std::string StopTrace() {
  std::lock_guard lock(g_trace_mutex);
  // Must precede StopRecording: events are no longer recorded after it, and the span covering the
  // whole trace would be lost.
  trace::Complete("tracing", g_trace_start, "profiler");
  const trace::Recording recording = trace::StopRecording();
  TraceNames names;
  names.pid = getpid();
  // On Linux the process id is also the main thread's id, so this yields that thread's name.
  names.process = ThreadName(names.pid);
  // Names are looked up at stop time, so threads that ended earlier get none from this list. If
  // listing fails, the trace is still returned, without these names.
  if (const Result<std::vector<pid_t>> tids = ListThreads(); tids.ok()) {
    for (pid_t tid : *tids) names.threads.emplace_back(tid, ThreadName(tid));
  }
  return TraceJson(recording, names);
}

std::optional<std::string> FunctionNameAt(uint64_t address) {
  if (address == 0) return std::nullopt;
  const Symbol symbol = Symbolize(address);
  if (symbol.frames.empty() || symbol.function_start == 0) return std::nullopt;
  // Inlined callees come first and the enclosing function last: for frames {CallSite,
  // CallSiteInInlinedMember()} this returns the second.
  return symbol.frames.back().function;
}

}  // namespace kv::profiling
