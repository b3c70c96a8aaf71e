/*
 * Keeps a constant table that ties each profile name to the functions that snapshot, count and
 * print it, and hands out either the whole table or one row found by name. Callers dispatch by
 * calling through a row's pointers, testing `count` and `text` for null first. The table is fixed
 * at compile time, so reading it needs no lock.
 */
#include "pkg/profiling/profiler/named_profile_kinds.h"

#include <array>

#include "pkg/profiling/profiler/named_profiles.h"
#include "pkg/profiling/profiler/thread_creation.h"
#include "pkg/profiling/profiler/thread_stacks.h"

namespace kv::profiling {
namespace {

// The index shows no count it cannot know: 0 when the threads cannot be listed.
int64_t ThreadCount() {
  const Result<std::vector<pid_t>> tids = ListThreads();
  return tids.ok() ? static_cast<int64_t>(tids->size()) : 0;
}

// Nothing sorts these rows at run time: a new one must be put in name order by hand, since
// NamedProfileNames passes the order on. The lambdas capture nothing, which lets them convert to
// the plain function pointers of a row. allocs and heap differ just in the flag given to
// HeapProfile.
constexpr std::array kKinds = {
    NamedProfileKind{"allocs", "A sampling of all memory allocations since the process started.",
                     [] { return Result<Profile>(HeapProfile(true)); }, HeapRecordCount, nullptr},
    NamedProfileKind{"block",
                     "Stack traces that led to blocking on synchronisation primitives. Empty, since this "
                     "program never switches that sampling on.",
                     [] { return Result<Profile>(ContentionProfile()); }, nullptr, nullptr},
    NamedProfileKind{"heap",
                     "A sampling of the memory allocations of live objects. Add the gc query parameter "
                     "(gc=1) to return freed memory to the system before the sample is taken.",
                     [] { return Result<Profile>(HeapProfile(false)); }, HeapRecordCount, nullptr},
    NamedProfileKind{"mutex",
                     "Stack traces of the holders of contended locks. Empty, since this program never "
                     "switches that sampling on.",
                     [] { return Result<Profile>(ContentionProfile()); }, nullptr, nullptr},
    NamedProfileKind{"threadcreate", "Stack traces that led to the creation of new operating-system threads.",
                     ThreadCreateProfile,
                     [] { return ThreadHooksInstalled() ? ThreadCreationCount() : ThreadCount(); }, nullptr},
    NamedProfileKind{"threads",
                     "Stack traces of all current threads. Add debug=2 as a query parameter for the full "
                     "stack dump of every thread, with the file and line of each frame.",
                     ThreadsProfile, ThreadCount,
                     [](int debug) { return debug >= 2 ? ThreadsDump() : ThreadsText(); }},
};

}  // namespace

std::span<const NamedProfileKind> NamedProfileKinds() { return kKinds; }

// The match is exact and case-sensitive. The pointer refers into the static table, so it stays
// valid and must not be freed.
const NamedProfileKind* FindNamedProfileKind(std::string_view name) {
  for (const NamedProfileKind& kind : kKinds) {
    if (kind.name == name) return &kind;
  }
  return nullptr;
}

}  // namespace kv::profiling
