// BufferPool: one reactor's free list of fixed 4096-byte blocks for connection input and output.
//
// A connection takes blocks when bytes arrive and gives them back as soon as it is idle, so an
// idle keep-alive connection holds none. Taking and giving are a vector push or pop; the pool
// keeps at most `max_free` blocks for reuse and frees the rest. Take throws std::bad_alloc when
// memory is out (the connection's event handler turns that into the end of that connection);
// Give never allocates, so a connection can always be closed. Owned by one reactor thread and
// used only on it: not thread-safe.
#pragma once

#include <cstddef>
#include <vector>

namespace kv::http {

class BufferPool {
 public:
  static constexpr size_t kBlockSize = 4096;

  explicit BufferPool(size_t max_free = 1024) : max_free_(max_free) { free_.reserve(max_free); }
  ~BufferPool() {
    for (char* block : free_) delete[] block;
  }
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A block of kBlockSize bytes with unspecified contents.
  char* Take() {
    if (free_.empty()) return new char[kBlockSize];
    char* block = free_.back();
    free_.pop_back();
    return block;
  }

  // Returns a block obtained from Take.
  void Give(char* block) {
    if (free_.size() >= max_free_) {
      delete[] block;
      return;
    }
    free_.push_back(block);
  }

  size_t free_blocks() const { return free_.size(); }

 private:
  std::vector<char*> free_;
  size_t max_free_;
};

}  // namespace kv::http
