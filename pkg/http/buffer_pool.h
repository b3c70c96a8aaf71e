// BufferPool: one reactor's free lists of fixed blocks for connection input and output: full
// 4096-byte blocks for reading and writing, small ones for a partial head kept while waiting.
//
// A connection takes blocks when bytes arrive and gives them back as soon as it is idle, so an
// idle keep-alive connection holds none, and one waiting for the rest of a short head holds a
// small block only. Taking and giving are a vector push or pop; the pool
// keeps at most `max_free` blocks for reuse and frees the rest. Take throws std::bad_alloc when
// memory is out (the connection's event handler turns that into the end of that connection);
// Give never allocates, so a connection can always be closed. Owned by one reactor thread and
// used only on it: not thread-safe.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace kv::http {

class BufferPool {
 public:
  static constexpr size_t kBlockSize = 4096;
  static constexpr size_t kSmallBlockSize = 512;

  explicit BufferPool(size_t max_free = 1024) : max_free_(max_free) {
    free_.reserve(max_free);
    small_free_.reserve(max_free);
  }
  ~BufferPool() {
    for (char* block : free_) delete[] block;
    for (char* block : small_free_) delete[] block;
  }
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A block of kBlockSize bytes with unspecified contents.
  char* Take() { return TakeFrom(free_, kBlockSize); }
  // A block the pool already holds, or null: never allocates (for answering after an
  // allocation has failed).
  char* TakeHeld() {
    if (free_.empty()) return nullptr;
    char* block = free_.back();
    free_.pop_back();
    return block;
  }
  // Returns a block obtained from Take.
  void Give(char* block) { GiveTo(free_, block); }

  // The same for blocks of kSmallBlockSize bytes.
  char* TakeSmall() { return TakeFrom(small_free_, kSmallBlockSize); }
  void GiveSmall(char* block) { GiveTo(small_free_, block); }

  size_t free_blocks() const { return free_.size(); }
  size_t free_small_blocks() const { return small_free_.size(); }

  // Frees the blocks kept for reuse beyond `keep` of each size, so that the allocator can give
  // their memory to whoever needs it (after an allocation failed, what one reactor's pool keeps
  // from a flood is what another's connections are short of).
  void ReleaseSpare(size_t keep) {
    for (std::vector<char*>* list : {&free_, &small_free_}) {
      while (list->size() > keep) {
        delete[] list->back();
        list->pop_back();
      }
    }
  }

  // Fills the free lists with `count` blocks of each size up front, so that a reactor can still
  // serve a few connections when memory has run out (its own allocator arena may have none left
  // while another thread's holds what a flood gave back).
  void Prefill(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      GiveTo(free_, new char[kBlockSize]);
      GiveTo(small_free_, new char[kSmallBlockSize]);
    }
  }

 private:
  static char* TakeFrom(std::vector<char*>& list, size_t size) {
    if (list.empty()) return new char[size];
    char* block = list.back();
    list.pop_back();
    return block;
  }
  void GiveTo(std::vector<char*>& list, char* block) {
    if (list.size() >= max_free_) {
      delete[] block;
      return;
    }
    list.push_back(block);
  }

  std::vector<char*> free_;
  std::vector<char*> small_free_;
  size_t max_free_;
};

}  // namespace kv::http
