// The runtime profiler of this process: CPU sampling, the named profiles (heap, threads and the
// other kinds of named_profile_kinds.h), the execution tracer and address-to-function lookup.
//
// All state is process-wide. Every function here is safe to call from any thread; CPU profiling
// and tracing each admit one recording at a time.
//
// Signals: CPU profiling delivers SIGPROF to threads that run (per-thread CPU-time timers); the
// threads profile sends SIGRTMIN+5 to every thread, blocked ones included. Both handlers are
// installed with SA_RESTART, but calls that never restart (epoll_wait, poll, nanosleep, accept
// with a time-out, ...) may return EINTR while a threads profile is taken: retry them.
//
// Heap and threadcreate records need the kv_profiling_heap object library linked into the
// program (operator new/delete replacement, pthread_create wrapper); without it, and in sanitizer
// builds, those profiles are valid but hold no heap samples / no creation stacks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/profiling/format/profile.h"

namespace kv::profiling {

// Installs the samplers (signal handlers, thread hooks). Idempotent; called once at start-up of
// the profiling service, and harmless when never called (heap sampling runs regardless).
void InitProfiler();

// --- Named profiles ---
// The names of the named profiles (the kinds of named_profile_kinds.h), sorted.
const std::vector<std::string>& NamedProfileNames();
bool IsNamedProfile(std::string_view name);
// Current number of records of a named profile (shown on the index page).
int64_t NamedProfileCount(std::string_view name);
// One sentence describing a named profile, for the index page.
std::string_view NamedProfileDescription(std::string_view name);
// A snapshot of a named profile in the profile model.
Result<Profile> TakeNamedProfile(std::string_view name);
// The person-readable text form: debug=1 (header line and symbolized stacks); for threads,
// debug>=2 is the full dump of every thread (id, name, state, frames with file and line).
Result<std::string> NamedProfileText(std::string_view name, int debug);
// Returns freed heap memory to the operating system (malloc_trim(0)); what gc>0 does here, since
// there is no garbage collector. It does not change the heap profile's figures.
void ReleaseFreeMemory();

// --- CPU profile ---
// Starts sampling every thread at 100 Hz of its CPU time, including threads created while the
// profile runs (found by a rescan every 50 ms). Fails with "cpu profiling already in use".
Error StartCpuProfile();
// Stops sampling and returns the recorded, symbolized profile (an empty one when none ran).
Profile StopCpuProfile();

// --- Execution trace (Trace Event JSON) ---
// Fails with "tracing is already enabled".
Error StartTrace();
// Stops tracing and returns the JSON document: {"traceEvents":[...],"displayTimeUnit":"ns"} with
// process_name/thread_name metadata and the events of kv::trace (pkg/base/trace_events.h).
std::string StopTrace();

// --- Symbols ---
// The demangled name of the function containing `address`, if any (the symbol the machine code
// belongs to, not an inlined callee).
std::optional<std::string> FunctionNameAt(uint64_t address);

}  // namespace kv::profiling
