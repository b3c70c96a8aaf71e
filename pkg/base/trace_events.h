// Execution-trace event sites: cheap calls any module may place on its hot paths.
//
// While no trace is recording, every site costs one relaxed atomic load (Enabled()). While one
// is, events go into blocks owned by the calling thread (no lock; a thread's first event takes a
// short lock to obtain its buffer). The blocks of one recording come from one memory budget,
// kRecordingBudgetBytes, shared by all threads and given back when the recording stops. Once the
// budget is spent, a thread whose block is full drops its further events; the recording says on
// which thread loss began, when, and how many events were lost. Events are stored compactly
// (about 50 bytes each); names and categories are copied, truncated to kMaxNameBytes, and a
// request's path to kMaxPathBytes.
//
// The recorder side (StartRecording/StopRecording) belongs to the profiler; one recording at a
// time. All functions are thread-safe; none is async-signal-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv::trace {

namespace internal {
extern std::atomic<bool> g_enabled;
}  // namespace internal

inline bool Enabled() { return internal::g_enabled.load(std::memory_order_relaxed); }

// Monotonic time in nanoseconds, the clock of every event.
int64_t NowNanos();

// A span on the calling thread: Begin and End must nest on one thread.
void Begin(std::string_view name, std::string_view category = "kv");
void End();
// A point event on the calling thread.
void Instant(std::string_view name, std::string_view category = "kv");
// A span that began at start_ns (from NowNanos) and ends now.
void Complete(std::string_view name, int64_t start_ns, std::string_view category = "kv");
// A counter value.
void Counter(std::string_view name, int64_t value);

// Sets up the calling thread's event state (registering its destructor with the C library) now,
// so that a thread that serves does it while memory is at hand: done at its first event while
// recording, out of memory, that registration ends the process. Never fails; no buffer is taken.
void PrepareThisThread() noexcept;

// What one served request was, for its complete event.
struct RequestArgs {
  std::string_view method;
  std::string_view path;
  int status = 0;
  uint64_t bytes_in = 0;   // the request's head and body
  uint64_t bytes_out = 0;  // the response's head and body
};
// One request, handled from start_ns (from NowNanos) until now, as a span named "request" whose
// args are `args`.
void Request(int64_t start_ns, std::string_view category, const RequestArgs& args);

inline constexpr size_t kRecordingBudgetBytes = size_t{16} << 20;
inline constexpr size_t kMaxNameBytes = 63;
inline constexpr size_t kMaxPathBytes = 256;

// --- Recorder side ---

struct Event {
  char phase = 'i';  // 'B', 'E', 'X', 'i', 'C'
  int32_t tid = 0;
  int64_t ts_ns = 0;
  int64_t dur_ns = 0;  // 'X' only
  int64_t value = 0;   // 'C' only
  std::string name;
  std::string category;
  bool is_request = false;  // a Request event: the fields below are its args
  std::string method;
  std::string path;
  int status = 0;
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
};

// Where a thread began to lose events because the budget was spent.
struct Loss {
  int32_t tid = 0;       // the thread whose first event was dropped
  int64_t first_ns = 0;  // when
  int64_t count = 0;     // how many of its events were dropped from then on
};

struct Recording {
  std::vector<Event> events;
  std::vector<int32_t> thread_ids;  // every thread that wrote an event
  std::vector<Loss> losses;         // one per buffer that dropped events
  int64_t dropped = 0;              // the sum of the losses' counts
  int64_t start_ns = 0;             // NowNanos() when the recording began
  int64_t stop_ns = 0;              // NowNanos() when the recording ended
};

// False when a recording is already running.
bool StartRecording();
// Ends the running recording and returns what it holds (empty when none ran).
Recording StopRecording();

}  // namespace kv::trace
