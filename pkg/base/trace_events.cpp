#include "pkg/base/trace_events.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace kv::trace {
namespace internal {
std::atomic<bool> g_enabled{false};
}  // namespace internal

namespace {

constexpr size_t kEventsPerThread = 16384;
constexpr size_t kTextBytes = 47;

struct RawEvent {
  int64_t ts_ns;
  int64_t dur_or_value;
  int32_t tid;
  char phase;
  char name[kTextBytes + 1];
  char category[16];
};

// One thread's events. Only its owner writes; the recorder reads entries below `count`, which
// the owner publishes with release order. Buffers outlive their threads: a new thread adopts a
// released one, and the events of the former owner (marked with its tid) are kept.
struct Buffer {
  std::atomic<uint64_t> generation{0};
  std::atomic<size_t> count{0};
  std::atomic<int64_t> dropped{0};
  std::unique_ptr<RawEvent[]> events{new RawEvent[kEventsPerThread]};
  bool in_use = false;  // guarded by g_registry_mutex
};

std::mutex g_registry_mutex;
std::vector<std::unique_ptr<Buffer>>* g_buffers = new std::vector<std::unique_ptr<Buffer>>();
std::atomic<uint64_t> g_generation{0};
std::mutex g_recorder_mutex;
bool g_recording = false;  // guarded by g_recorder_mutex

class ThreadBuffer {
 public:
  ~ThreadBuffer() {
    if (buffer_ == nullptr) return;
    std::lock_guard lock(g_registry_mutex);
    buffer_->in_use = false;
  }
  Buffer* Get() {
    if (buffer_ != nullptr) return buffer_;
    std::lock_guard lock(g_registry_mutex);
    for (auto& b : *g_buffers) {
      if (!b->in_use) {
        buffer_ = b.get();
        break;
      }
    }
    if (buffer_ == nullptr) {
      // Out of memory the thread records nothing, and tries again at its next event.
      try {
        auto made = std::make_unique<Buffer>();
        g_buffers->push_back(std::move(made));
        buffer_ = g_buffers->back().get();
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
    }
    buffer_->in_use = true;
    tid_ = static_cast<int32_t>(syscall(SYS_gettid));
    return buffer_;
  }
  int32_t tid() const { return tid_; }

 private:
  Buffer* buffer_ = nullptr;
  int32_t tid_ = 0;
};

thread_local ThreadBuffer t_buffer;

void CopyText(char* out, size_t capacity, std::string_view text) {
  const size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

void Write(char phase, std::string_view name, std::string_view category, int64_t ts,
           int64_t dur_or_value) {
  Buffer* b = t_buffer.Get();
  if (b == nullptr) return;
  const uint64_t generation = g_generation.load(std::memory_order_acquire);
  if (b->generation.load(std::memory_order_relaxed) != generation) {
    b->count.store(0, std::memory_order_relaxed);
    b->dropped.store(0, std::memory_order_relaxed);
    b->generation.store(generation, std::memory_order_release);
  }
  const size_t i = b->count.load(std::memory_order_relaxed);
  if (i >= kEventsPerThread) {
    b->dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  RawEvent& e = b->events[i];
  e.ts_ns = ts;
  e.dur_or_value = dur_or_value;
  e.tid = t_buffer.tid();
  e.phase = phase;
  CopyText(e.name, sizeof e.name, name);
  CopyText(e.category, sizeof e.category, category);
  b->count.store(i + 1, std::memory_order_release);
}

}  // namespace

int64_t NowNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void Begin(std::string_view name, std::string_view category) {
  if (Enabled()) Write('B', name, category, NowNanos(), 0);
}
void End() {
  if (Enabled()) Write('E', "", "", NowNanos(), 0);
}
void Instant(std::string_view name, std::string_view category) {
  if (Enabled()) Write('i', name, category, NowNanos(), 0);
}
void Complete(std::string_view name, int64_t start_ns, std::string_view category) {
  if (Enabled()) Write('X', name, category, start_ns, NowNanos() - start_ns);
}
void Counter(std::string_view name, int64_t value) {
  if (Enabled()) Write('C', name, "kv", NowNanos(), value);
}

bool StartRecording() {
  std::lock_guard lock(g_recorder_mutex);
  if (g_recording) return false;
  g_recording = true;
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  internal::g_enabled.store(true, std::memory_order_release);
  return true;
}

Recording StopRecording() {
  std::lock_guard lock(g_recorder_mutex);
  Recording out;
  if (!g_recording) return out;
  internal::g_enabled.store(false, std::memory_order_release);
  g_recording = false;
  out.stop_ns = NowNanos();
  const uint64_t generation = g_generation.load(std::memory_order_acquire);
  std::lock_guard registry(g_registry_mutex);
  for (const auto& b : *g_buffers) {
    if (b->generation.load(std::memory_order_acquire) != generation) continue;
    const size_t n = b->count.load(std::memory_order_acquire);
    out.dropped += b->dropped.load(std::memory_order_relaxed);
    for (size_t i = 0; i < n; ++i) {
      const RawEvent& raw = b->events[i];
      Event e;
      e.phase = raw.phase;
      e.tid = raw.tid;
      e.ts_ns = raw.ts_ns;
      if (raw.phase == 'X') e.dur_ns = raw.dur_or_value;
      if (raw.phase == 'C') e.value = raw.dur_or_value;
      e.name = raw.name;
      e.category = raw.category;
      if (std::find(out.thread_ids.begin(), out.thread_ids.end(), e.tid) == out.thread_ids.end()) {
        out.thread_ids.push_back(e.tid);
      }
      out.events.push_back(std::move(e));
    }
  }
  return out;
}

}  // namespace kv::trace
