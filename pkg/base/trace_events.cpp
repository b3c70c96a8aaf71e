#include "pkg/base/trace_events.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace kv::trace {
namespace internal {
std::atomic<bool> g_enabled{false};
}  // namespace internal

namespace {

// Events are records of variable length in blocks taken from the recording's budget. A record
// never straddles two blocks: one that does not fit in what is left of a block starts the next,
// and a header with phase 0 (or too little room for any header) marks the rest as unused.
constexpr size_t kBlockBytes = 16 << 10;
constexpr size_t kMaxBlocks = kRecordingBudgetBytes / kBlockBytes;

struct RecordHeader {
  int64_t ts_ns;
  int64_t dur_or_value;
  uint64_t bytes_in;
  uint64_t bytes_out;
  int32_t tid;
  uint16_t status;
  uint16_t path_bytes;
  char phase;  // 0: the rest of the block is unused
  uint8_t name_bytes;
  uint8_t category_bytes;
  uint8_t method_bytes;
  uint8_t is_request;
};

constexpr size_t kMaxRecordBytes = sizeof(RecordHeader) + 3 * kMaxNameBytes + kMaxPathBytes + 8;
static_assert(kMaxRecordBytes <= kBlockBytes);

size_t Aligned(size_t n) { return (n + 7) & ~size_t{7}; }

// One thread's events. Only its owner writes; the recorder reads the bytes below `committed`,
// which the owner publishes with release order, once no write is under way (`writing`). Buffers
// outlive their threads: a new thread adopts a released one, and the events of the former owner
// (each record carries its tid) are kept.
struct Buffer {
  std::atomic<uint64_t> generation{0};
  std::atomic<bool> writing{false};
  std::atomic<size_t> committed{0};  // bytes of the block sequence in use
  char* blocks[kMaxBlocks] = {};     // [committed / kBlockBytes] and below are allocated
  std::atomic<int64_t> dropped{0};   // since loss began on the current owner
  int64_t loss_first_ns = 0;
  int32_t loss_tid = 0;
  bool in_use = false;  // guarded by g_registry_mutex
};

std::mutex g_registry_mutex;
std::vector<std::unique_ptr<Buffer>>* g_buffers = new std::vector<std::unique_ptr<Buffer>>();
// Losses of owners that ended before the recording did; guarded by g_registry_mutex.
std::vector<Loss>* g_ended_losses = new std::vector<Loss>();
uint64_t g_ended_losses_generation = 0;  // guarded by g_registry_mutex
std::atomic<uint64_t> g_generation{0};
std::atomic<size_t> g_budget_left{0};
int64_t g_start_ns = 0;  // guarded by g_recorder_mutex
std::mutex g_recorder_mutex;
bool g_recording = false;  // guarded by g_recorder_mutex

// Moves a buffer's loss, if it has one in the current recording, to the ended losses.
// g_registry_mutex held.
void RetireLoss(Buffer& b) {
  const uint64_t generation = g_generation.load(std::memory_order_acquire);
  const int64_t dropped = b.dropped.load(std::memory_order_relaxed);
  if (b.generation.load(std::memory_order_acquire) != generation || dropped == 0) return;
  if (g_ended_losses_generation != generation) {
    g_ended_losses->clear();
    g_ended_losses_generation = generation;
  }
  g_ended_losses->push_back(Loss{b.loss_tid, b.loss_first_ns, dropped});
  b.dropped.store(0, std::memory_order_relaxed);
}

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
        // The former owner's loss stays its own; this thread starts without one.
        RetireLoss(*buffer_);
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

// A block from the recording's budget, or nullptr once the budget is spent.
char* TakeBlock() {
  size_t left = g_budget_left.load(std::memory_order_relaxed);
  do {
    if (left < kBlockBytes) return nullptr;
  } while (!g_budget_left.compare_exchange_weak(left, left - kBlockBytes, std::memory_order_relaxed));
  char* block = new (std::nothrow) char[kBlockBytes];
  if (block == nullptr) g_budget_left.fetch_add(kBlockBytes, std::memory_order_relaxed);
  return block;
}

struct Fields {
  char phase;
  std::string_view name;
  std::string_view category;
  int64_t ts;
  int64_t dur_or_value = 0;
  const RequestArgs* request = nullptr;
};

void Drop(Buffer& b, int64_t now) {
  if (b.dropped.load(std::memory_order_relaxed) == 0) {
    b.loss_first_ns = now;
    b.loss_tid = t_buffer.tid();
  }
  b.dropped.fetch_add(1, std::memory_order_relaxed);
}

// Where a record of `size` bytes goes, taking a new block when the current one cannot hold it;
// nullptr when no block is to be had.
char* Reserve(Buffer& b, size_t size) {
  size_t at = b.committed.load(std::memory_order_relaxed);
  const size_t offset = at % kBlockBytes;
  if (at != 0 && offset != 0 && offset + size <= kBlockBytes) return b.blocks[at / kBlockBytes] + offset;
  if (at != 0 && offset != 0) {
    if (kBlockBytes - offset >= sizeof(RecordHeader)) {
      RecordHeader end{};
      std::memcpy(b.blocks[at / kBlockBytes] + offset, &end, sizeof end);
    }
    at += kBlockBytes - offset;
  }
  const size_t index = at / kBlockBytes;
  if (index >= kMaxBlocks) return nullptr;
  char* block = TakeBlock();
  if (block == nullptr) return nullptr;
  b.blocks[index] = block;
  b.committed.store(at, std::memory_order_relaxed);  // published with the record
  return block;
}

void Append(char*& out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  out += text.size();
}

void WriteRecord(Buffer& b, const Fields& f) {
  const std::string_view name = f.name.substr(0, kMaxNameBytes);
  const std::string_view category = f.category.substr(0, kMaxNameBytes);
  const std::string_view method = f.request ? f.request->method.substr(0, kMaxNameBytes) : "";
  const std::string_view path = f.request ? f.request->path.substr(0, kMaxPathBytes) : "";
  const size_t size =
      Aligned(sizeof(RecordHeader) + name.size() + category.size() + method.size() + path.size());
  char* at = Reserve(b, size);
  if (at == nullptr) {
    Drop(b, f.ts);
    return;
  }
  RecordHeader h{};
  h.ts_ns = f.ts;
  h.dur_or_value = f.dur_or_value;
  h.tid = t_buffer.tid();
  h.phase = f.phase;
  h.name_bytes = static_cast<uint8_t>(name.size());
  h.category_bytes = static_cast<uint8_t>(category.size());
  h.method_bytes = static_cast<uint8_t>(method.size());
  h.path_bytes = static_cast<uint16_t>(path.size());
  if (f.request != nullptr) {
    h.is_request = 1;
    h.status = static_cast<uint16_t>(std::clamp(f.request->status, 0, 65535));
    h.bytes_in = f.request->bytes_in;
    h.bytes_out = f.request->bytes_out;
  }
  std::memcpy(at, &h, sizeof h);
  char* text = at + sizeof h;
  Append(text, name);
  Append(text, category);
  Append(text, method);
  Append(text, path);
  b.committed.store(b.committed.load(std::memory_order_relaxed) + size, std::memory_order_release);
}

void Write(const Fields& f) {
  Buffer* b = t_buffer.Get();
  if (b == nullptr) return;  // no memory for this thread's buffer
  // Paired with StopRecording: either it sees this write under way and waits for it, or this
  // write sees the recording over and leaves the blocks alone.
  b->writing.store(true, std::memory_order_seq_cst);
  if (internal::g_enabled.load(std::memory_order_seq_cst)) {
    const uint64_t generation = g_generation.load(std::memory_order_acquire);
    if (b->generation.load(std::memory_order_relaxed) != generation) {
      b->committed.store(0, std::memory_order_relaxed);
      b->dropped.store(0, std::memory_order_relaxed);
      b->generation.store(generation, std::memory_order_release);
    }
    // Once loss has begun on this thread it goes on to the end: the record of when it began
    // stays true.
    if (b->dropped.load(std::memory_order_relaxed) != 0) {
      Drop(*b, f.ts);
    } else {
      WriteRecord(*b, f);
    }
  }
  b->writing.store(false, std::memory_order_release);
}

Event Decode(const RecordHeader& h, const char* text) {
  Event e;
  e.phase = h.phase;
  e.tid = h.tid;
  e.ts_ns = h.ts_ns;
  if (h.phase == 'X') e.dur_ns = h.dur_or_value;
  if (h.phase == 'C') e.value = h.dur_or_value;
  e.name.assign(text, h.name_bytes);
  text += h.name_bytes;
  e.category.assign(text, h.category_bytes);
  text += h.category_bytes;
  if (h.is_request != 0) {
    e.is_request = true;
    e.method.assign(text, h.method_bytes);
    text += h.method_bytes;
    e.path.assign(text, h.path_bytes);
    e.status = h.status;
    e.bytes_in = h.bytes_in;
    e.bytes_out = h.bytes_out;
  }
  return e;
}

// Appends the buffer's records to `out`, then gives its blocks back.
void Collect(Buffer& b, Recording& out) {
  const size_t committed = b.committed.load(std::memory_order_acquire);
  size_t at = 0;
  while (at < committed) {
    const size_t offset = at % kBlockBytes;
    if (kBlockBytes - offset < sizeof(RecordHeader)) {
      at += kBlockBytes - offset;
      continue;
    }
    const char* record = b.blocks[at / kBlockBytes] + offset;
    RecordHeader h;
    std::memcpy(&h, record, sizeof h);
    if (h.phase == 0) {
      at += kBlockBytes - offset;
      continue;
    }
    Event e = Decode(h, record + sizeof h);
    if (std::find(out.thread_ids.begin(), out.thread_ids.end(), e.tid) == out.thread_ids.end()) {
      out.thread_ids.push_back(e.tid);
    }
    out.events.push_back(std::move(e));
    at += Aligned(sizeof h + h.name_bytes + h.category_bytes + h.method_bytes + h.path_bytes);
  }
  for (char*& block : b.blocks) {
    delete[] block;
    block = nullptr;
  }
  b.committed.store(0, std::memory_order_relaxed);
  if (const int64_t dropped = b.dropped.load(std::memory_order_relaxed); dropped != 0) {
    out.losses.push_back(Loss{b.loss_tid, b.loss_first_ns, dropped});
    b.dropped.store(0, std::memory_order_relaxed);
  }
}

}  // namespace

int64_t NowNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void Begin(std::string_view name, std::string_view category) {
  if (Enabled()) Write({.phase = 'B', .name = name, .category = category, .ts = NowNanos()});
}
void End() {
  if (Enabled()) Write({.phase = 'E', .name = "", .category = "", .ts = NowNanos()});
}
void Instant(std::string_view name, std::string_view category) {
  if (Enabled()) Write({.phase = 'i', .name = name, .category = category, .ts = NowNanos()});
}
void Complete(std::string_view name, int64_t start_ns, std::string_view category) {
  if (Enabled()) {
    Write({.phase = 'X',
           .name = name,
           .category = category,
           .ts = start_ns,
           .dur_or_value = NowNanos() - start_ns});
  }
}
void Counter(std::string_view name, int64_t value) {
  if (Enabled())
    Write({.phase = 'C', .name = name, .category = "kv", .ts = NowNanos(), .dur_or_value = value});
}
void Request(int64_t start_ns, std::string_view category, const RequestArgs& args) {
  if (Enabled()) {
    Write({.phase = 'X',
           .name = "request",
           .category = category,
           .ts = start_ns,
           .dur_or_value = NowNanos() - start_ns,
           .request = &args});
  }
}

void PrepareThisThread() noexcept {
  // Any use of the variable runs its set-up, which registers its destructor.
  (void)t_buffer.tid();
}

bool StartRecording() {
  std::lock_guard lock(g_recorder_mutex);
  if (g_recording) return false;
  g_recording = true;
  g_budget_left.store(kRecordingBudgetBytes, std::memory_order_relaxed);
  g_start_ns = NowNanos();
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  internal::g_enabled.store(true, std::memory_order_seq_cst);
  return true;
}

Recording StopRecording() {
  std::lock_guard lock(g_recorder_mutex);
  Recording out;
  if (!g_recording) return out;
  internal::g_enabled.store(false, std::memory_order_seq_cst);
  g_recording = false;
  out.start_ns = g_start_ns;
  out.stop_ns = NowNanos();
  const uint64_t generation = g_generation.load(std::memory_order_acquire);
  std::lock_guard registry(g_registry_mutex);
  for (const auto& b : *g_buffers) {
    // A write that began before the recording ended finishes first; none begins after.
    while (b->writing.load(std::memory_order_seq_cst)) std::this_thread::yield();
    if (b->generation.load(std::memory_order_acquire) != generation) continue;
    Collect(*b, out);
  }
  if (g_ended_losses_generation == generation) {
    out.losses.insert(out.losses.end(), g_ended_losses->begin(), g_ended_losses->end());
  }
  g_ended_losses->clear();
  for (const Loss& loss : out.losses) out.dropped += loss.count;
  return out;
}

}  // namespace kv::trace
