// BufferPool: one reactor's free lists of fixed blocks for connection input and output: full
// 4096-byte blocks for reading and writing, small ones for a partial head kept while waiting.
//
// A connection takes blocks when bytes arrive and gives them back as soon as it is idle, so an
// idle keep-alive connection holds none, and one waiting for the rest of a short head holds a
// small block only. A free block is linked into its list (bounded_free_list.h) through its own
// first bytes, so taking and giving are two pointer moves and keeping a block costs nothing beside
// it; the pool keeps at most `max_free` blocks of each size for reuse and frees the rest. Take throws
// std::bad_alloc when memory is out (the connection's event handler turns that into the end of
// that connection); Give never allocates, so a connection can always be closed. Owned by one
// reactor thread and used only on it: not thread-safe.
#pragma once

#include <cstddef>
#include <cstring>

#include "pkg/http/core/bounded_free_list.h"

namespace kv::http {

class BufferPool {
 public:
  static constexpr size_t kBlockSize = 4096;
  static constexpr size_t kSmallBlockSize = 512;

  explicit BufferPool(size_t max_free = 1024) : free_(max_free), small_free_(max_free) {}

  // A block of kBlockSize bytes with unspecified contents.
  char* Take() { return free_.Take(); }
  // A block the pool already holds, or null: never allocates (for answering after an
  // allocation has failed).
  char* TakeHeld() { return free_.TakeHeld(); }
  // Returns a block obtained from Take.
  void Give(char* block) { free_.Give(block); }

  // The same for blocks of kSmallBlockSize bytes.
  char* TakeSmall() { return small_free_.Take(); }
  void GiveSmall(char* block) { small_free_.Give(block); }

  size_t free_blocks() const { return free_.free_count(); }
  size_t free_small_blocks() const { return small_free_.free_count(); }

  // Frees the blocks kept for reuse beyond `keep` of each size (BoundedFreeList::ReleaseSpare).
  void ReleaseSpare(size_t keep) {
    free_.ReleaseSpare(keep);
    small_free_.ReleaseSpare(keep);
  }

  // Fills the free lists with `count` blocks of each size up front (BoundedFreeList::Prefill).
  void Prefill(size_t count) {
    free_.Prefill(count);
    small_free_.Prefill(count);
  }

 private:
  // A free block holds the address of the next in its first bytes.
  template <size_t kSize>
  struct BlockLinks {
    static char* New() { return new char[kSize]; }
    static void Delete(char* block) { delete[] block; }
    static char* Next(const char* block) {
      char* next;
      std::memcpy(&next, block, sizeof next);
      return next;
    }
    static void SetNext(char* block, char* next) { std::memcpy(block, &next, sizeof next); }
  };

  BoundedFreeList<char, BlockLinks<kBlockSize>> free_;
  BoundedFreeList<char, BlockLinks<kSmallBlockSize>> small_free_;
};

}  // namespace kv::http
