/*
 * Forwards the public profiler calls to the parts that do the work: named profiles go through the
 * kind table, CPU profiles to the sampler, and traces to the event recorder. The state held here
 * is the start time of the running trace and its lock, besides what is set up once on first use.
 * StartTrace must come before StopTrace, which uses that start time for the span covering the
 * whole trace.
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
#include "pkg/profiling/profiler/named_profile_kinds.h"
#include "pkg/profiling/profiler/named_profiles.h"
#include "pkg/profiling/profiler/stack_walk.h"
#include "pkg/profiling/profiler/symbolizer.h"
#include "pkg/profiling/profiler/thread_creation.h"
#include "pkg/profiling/profiler/thread_stacks.h"

namespace kv::profiling {
namespace {

Error UnknownProfile(std::string_view name) { return Error::Failure("unknown profile " + std::string(name)); }

std::mutex g_trace_mutex;
int64_t g_trace_start = 0;  // guarded by g_trace_mutex

}  // namespace

void InitProfiler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Comes before the handlers, since a signal may arrive as soon as one is installed. Concurrent
    // first callers wait here until all three steps are done.
    InitStackWalk();
    InstallCpuSignalHandler();
    InstallThreadStackHandler();
  });
}

const std::vector<std::string>& NamedProfileNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const NamedProfileKind& kind : NamedProfileKinds()) out.emplace_back(kind.name);
    return out;
  }();
  return names;
}

bool IsNamedProfile(std::string_view name) { return FindNamedProfileKind(name) != nullptr; }

// An unknown name and a kind without a counter both give 0; IsNamedProfile tells them apart.
int64_t NamedProfileCount(std::string_view name) {
  const NamedProfileKind* kind = FindNamedProfileKind(name);
  return kind == nullptr || kind->count == nullptr ? 0 : kind->count();
}

std::string_view NamedProfileDescription(std::string_view name) {
  const NamedProfileKind* kind = FindNamedProfileKind(name);
  return kind == nullptr ? std::string_view() : kind->description;
}

Result<Profile> TakeNamedProfile(std::string_view name) {
  trace::Instant("take profile", "profiler");
  const NamedProfileKind* kind = FindNamedProfileKind(name);
  if (kind == nullptr) return UnknownProfile(name);
  return kind->take();
}

Result<std::string> NamedProfileText(std::string_view name, int debug) {
  const NamedProfileKind* kind = FindNamedProfileKind(name);
  if (kind == nullptr) return UnknownProfile(name);
  // Only kinds with their own text function see `debug`; for the others the level makes no
  // difference.
  if (kind->text != nullptr) return kind->text(debug);
  Result<Profile> profile = TakeNamedProfile(name);
  if (!profile.ok()) return profile.error();
  return ProfileText(name, *profile);
}

void ReleaseFreeMemory() { malloc_trim(0); }

Error StartCpuProfile() {
  // Makes CPU profiling work even when nobody called InitProfiler at start-up.
  InitProfiler();
  return StartCpuSampling();
}

Profile StopCpuProfile() { return StopCpuSampling(); }

Error StartTrace() {
  std::lock_guard lock(g_trace_mutex);
  // Returning here leaves g_trace_start alone, so a refused second start cannot shift the span of
  // the running trace.
  if (!trace::StartRecording()) return Error::Failure(ErrorKind::kBusy, "tracing is already enabled");
  g_trace_start = trace::NowNanos();
  trace::Instant("trace start", "profiler");
  return Error();
}

std::string StopTrace() {
  std::lock_guard lock(g_trace_mutex);
  // Has to precede StopRecording, so that the span over the whole trace is part of the recording.
  trace::Complete("tracing", g_trace_start, "profiler");
  const trace::Recording recording = trace::StopRecording();
  TraceNames names;
  names.pid = getpid();
  names.process = ThreadName(names.pid);
  // Names are read at the end, so threads that have already exited get none. If listing fails, the
  // trace is still returned, without thread names.
  if (const Result<std::vector<pid_t>> tids = ListThreads(); tids.ok()) {
    for (pid_t tid : *tids) names.threads.emplace_back(tid, ThreadName(tid));
  }
  return TraceJson(recording, names);
}

std::optional<std::string> FunctionNameAt(uint64_t address) {
  if (address == 0) return std::nullopt;
  const Symbol symbol = Symbolize(address);
  if (symbol.frames.empty() || symbol.function_start == 0) return std::nullopt;
  // Inlined frames come first, so the last one is the function that holds the machine code.
  return symbol.frames.back().function;
}

}  // namespace kv::profiling
