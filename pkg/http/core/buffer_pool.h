// BufferPool: one reactor's free lists of fixed blocks for connection input and output: full
// 4096-byte blocks for reading and writing, small ones for a partial head kept while waiting.
//
// A connection takes blocks when bytes arrive and gives them back as soon as it is idle, so an
// idle keep-alive connection holds none, and one waiting for the rest of a short head holds a
// small block only. A free block is linked into its list through its own first bytes, so taking
// and giving are two pointer moves and keeping a block costs nothing beside it; the pool keeps
// at most `max_free` blocks of each size for reuse and frees the rest. Take throws
// std::bad_alloc when memory is out (the connection's event handler turns that into the end of
// that connection); Give never allocates, so a connection can always be closed. Owned by one
// reactor thread and used only on it: not thread-safe.
#pragma once

#include <cstddef>
#include <cstring>
#include <initializer_list>

namespace kv::http {

class BufferPool {
 public:
  static constexpr size_t kBlockSize = 4096;
  static constexpr size_t kSmallBlockSize = 512;

  explicit BufferPool(size_t max_free = 1024) : max_free_(max_free) {}
  ~BufferPool() { ReleaseSpare(0); }
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A block of kBlockSize bytes with unspecified contents.
  char* Take() { return TakeFrom(free_, kBlockSize); }
  // A block the pool already holds, or null: never allocates (for answering after an
  // allocation has failed).
  char* TakeHeld() { return free_.Pop(); }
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
    for (FreeList* list : {&free_, &small_free_}) {
      while (list->size() > keep) delete[] list->Pop();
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
  // Free blocks, the last given first, each holding the address of the next in its first bytes.
  class FreeList {
   public:
    char* Pop() {
      char* block = head_;
      if (block != nullptr) {
        std::memcpy(&head_, block, sizeof head_);
        --size_;
      }
      return block;
    }
    void Push(char* block) {
      std::memcpy(block, &head_, sizeof head_);
      head_ = block;
      ++size_;
    }
    size_t size() const { return size_; }

   private:
    char* head_ = nullptr;
    size_t size_ = 0;
  };

  static char* TakeFrom(FreeList& list, size_t size) {
    char* block = list.Pop();
    if (block == nullptr) [[unlikely]]
      return new char[size];
    return block;
  }
  void GiveTo(FreeList& list, char* block) {
    if (list.size() >= max_free_) [[unlikely]] {
      delete[] block;
      return;
    }
    list.Push(block);
  }

  FreeList free_;
  FreeList small_free_;
  size_t max_free_;
};

}  // namespace kv::http
