#include "pkg/server/render_buffer_pool.h"

#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace kv::server {
namespace {

constexpr size_t kLocalListSize = 32;
constexpr size_t kGlobalListSize = 4096;

// The shared overflow list. Leaked on purpose: threads may still hand buffers back while static
// objects are being destroyed at exit.
struct GlobalList {
  std::mutex mutex;
  std::vector<std::unique_ptr<std::string>> free;
};

GlobalList& Global() {
  static GlobalList* global = [] {
    auto* list = new GlobalList;
    list->free.reserve(kGlobalListSize);
    return list;
  }();
  return *global;
}

// A thread's own free list. Reserved once so that moving buffers in and out never allocates;
// what it holds when the thread ends goes back to the global list.
struct LocalList {
  std::vector<std::unique_ptr<std::string>> free;
  RenderBufferPool::Counters counters;

  LocalList() { free.reserve(kLocalListSize); }
  ~LocalList() {
    GlobalList& global = Global();
    std::lock_guard<std::mutex> lock(global.mutex);
    while (!free.empty() && global.free.size() < kGlobalListSize) {
      global.free.push_back(std::move(free.back()));
      free.pop_back();
    }
  }
};

LocalList& Local() {
  thread_local LocalList local;
  return local;
}

}  // namespace

std::unique_ptr<std::string> RenderBufferPool::Take() {
  LocalList& local = Local();
  ++local.counters.taken;
  if (!local.free.empty()) {
    std::unique_ptr<std::string> buffer = std::move(local.free.back());
    local.free.pop_back();
    return buffer;
  }
  {
    GlobalList& global = Global();
    std::lock_guard<std::mutex> lock(global.mutex);
    if (!global.free.empty()) {
      std::unique_ptr<std::string> buffer = std::move(global.free.back());
      global.free.pop_back();
      return buffer;
    }
  }
  return std::make_unique<std::string>();
}

void RenderBufferPool::Release(std::unique_ptr<std::string> buffer) {
  if (buffer == nullptr) return;
  LocalList& local = Local();
  ++local.counters.released;
  if (buffer->capacity() > kMaxKeptCapacity) return;  // one huge page must not pin its memory
  buffer->clear();
  if (local.free.size() < kLocalListSize) {
    local.free.push_back(std::move(buffer));
    return;
  }
  GlobalList& global = Global();
  std::lock_guard<std::mutex> lock(global.mutex);
  if (global.free.size() < kGlobalListSize) global.free.push_back(std::move(buffer));
}

RenderBufferPool::Counters RenderBufferPool::ThisThreadCounters() { return Local().counters; }

void RenderBufferPool::PrepareThisThread() noexcept {
  try {
    Local();
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace kv::server
