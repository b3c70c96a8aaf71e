// RenderBufferPool: the process-wide pool of reusable in-memory byte buffers used by rendering.
//
// Take yields an empty buffer (a new one when the pool holds none); Release empties it and keeps
// it for the next Take. A buffer belongs to one render at a time. Both operations are safe from
// any number of threads: each thread keeps a small free list of its own in front of one locked
// global list, so a thread that takes and releases in turn touches neither a lock nor the heap
// once its list is warm. A buffer may be released on another thread than the one that took it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kv::server {

class RenderBufferPool {
 public:
  // Buffers whose capacity grew past this are freed on release instead of kept.
  static constexpr size_t kMaxKeptCapacity = 1 << 20;

  // An empty buffer, never null.
  static std::unique_ptr<std::string> Take();
  // Empties `buffer` and keeps it for reuse. A null buffer is ignored.
  static void Release(std::unique_ptr<std::string> buffer);

  // How many Take and Release calls the calling thread has made; lets tests prove that every
  // path gives its buffer back.
  struct Counters {
    uint64_t taken = 0;
    uint64_t released = 0;
  };
  static Counters ThisThreadCounters();

  // Sets up the calling thread's free list (and registers its destructor) now, so that a thread
  // that serves does it while memory is at hand rather than at its first render. Never throws:
  // out of memory, the list is set up at the first render as before.
  static void PrepareThisThread() noexcept;
};

// Owns one pooled buffer for a scope and releases it on every way out.
class PooledBuffer {
 public:
  PooledBuffer() : buffer_(RenderBufferPool::Take()) {}
  ~PooledBuffer() { RenderBufferPool::Release(std::move(buffer_)); }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;

  std::string& bytes() { return *buffer_; }

 private:
  std::unique_ptr<std::string> buffer_;
};

}  // namespace kv::server
