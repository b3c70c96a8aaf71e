// Execution-trace event sites: cheap calls any module may place on its hot paths.
//
// While no trace is recording, every site costs one relaxed atomic load (Enabled()). While one
// is, events go into a buffer owned by the calling thread (no lock; a thread's first event takes a
// short lock to obtain its buffer), bounded in size: events beyond a thread's capacity are
// dropped and counted. Names and categories are copied, truncated to a few dozen bytes.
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

// --- Recorder side ---

struct Event {
  char phase = 'i';  // 'B', 'E', 'X', 'i', 'C'
  int32_t tid = 0;
  int64_t ts_ns = 0;
  int64_t dur_ns = 0;   // 'X' only
  int64_t value = 0;    // 'C' only
  std::string name;
  std::string category;
};

struct Recording {
  std::vector<Event> events;
  std::vector<int32_t> thread_ids;  // every thread that wrote an event
  int64_t dropped = 0;
  int64_t stop_ns = 0;  // NowNanos() when the recording ended
};

// False when a recording is already running.
bool StartRecording();
// Ends the running recording and returns what it holds (empty when none ran).
Recording StopRecording();

}  // namespace kv::trace
