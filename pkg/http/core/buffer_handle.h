// BufferHandle: one buffer a connection holds, and what it is, so that giving it back is one call
// that does the right thing: a pool block or a small pool block goes back to its free list, a heap
// buffer (one answer larger than a block) is freed, and borrowed bytes (a backend's buffer being
// served in place) are only let go.
//
// The handle is a pointer and a byte: every descriptor's slot holds a connection, idle or not, so
// it does not carry its pool. Whoever takes a buffer gives it back with the same reactor's pool
// (Give(pool)) before the handle goes or holds another; a handle is never copied, and a buffer
// passes from one handle to another only by Adopt. Marked [[no_unique_address]] in its owner, the
// seven bytes behind the kind hold the owner's next small fields.
//
// Threads: its owner's (one reactor thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "pkg/http/core/buffer_pool.h"

namespace kv::http {

class BufferHandle {
 public:
  enum class Kind : uint8_t {
    kNone,        // holds nothing
    kBlock,       // a BufferPool block of kBlockSize bytes
    kSmallBlock,  // a BufferPool block of kSmallBlockSize bytes
    kHeap,        // a buffer of its own size from new[]
    kBorrowed,    // bytes someone else owns, held for reading only while a call lasts
  };

  BufferHandle() = default;
  BufferHandle(const BufferHandle&) = delete;
  BufferHandle& operator=(const BufferHandle&) = delete;

  char* data() const { return data_; }
  Kind kind() const { return kind_; }
  bool held() const { return data_ != nullptr; }  // kind() is kNone exactly when not
  bool owned_heap() const { return kind_ == Kind::kHeap; }

  // Each of these expects an empty handle (give back first). Those that allocate throw
  // std::bad_alloc and then leave the handle empty.
  void TakeBlock(BufferPool& pool) { Set(pool.Take(), Kind::kBlock); }
  void TakeSmallBlock(BufferPool& pool) { Set(pool.TakeSmall(), Kind::kSmallBlock); }
  // A block the pool already holds, without allocating; false (and empty) when it has none.
  bool TakeHeldBlock(BufferPool& pool) {
    Set(pool.TakeHeld(), Kind::kBlock);
    if (data_ == nullptr) kind_ = Kind::kNone;
    return data_ != nullptr;
  }
  void NewHeap(size_t size) { Set(new char[size], Kind::kHeap); }
  // `bytes` (not null) are only read through the handle.
  void Borrow(const char* bytes) { Set(const_cast<char*>(bytes), Kind::kBorrowed); }

  // Lets borrowed bytes go (the handle holds nothing of its own then).
  void EndBorrow() { Set(nullptr, Kind::kNone); }

  // Takes over what `from` holds, leaving it empty.
  void Adopt(BufferHandle& from) {
    Set(std::exchange(from.data_, nullptr), std::exchange(from.kind_, Kind::kNone));
  }

  // Gives the buffer back where it came from (nothing for borrowed bytes); empty after. `pool`
  // is the one it was taken from. A block, the common case, is tested first.
  void Give(BufferPool& pool) {
    if (data_ == nullptr) return;
    if (kind_ == Kind::kBlock) [[likely]] {
      pool.Give(data_);
    } else if (kind_ == Kind::kSmallBlock) {
      pool.GiveSmall(data_);
    } else if (kind_ == Kind::kHeap) {
      delete[] data_;
    }
    data_ = nullptr;
    kind_ = Kind::kNone;
  }

 private:
  void Set(char* data, Kind kind) {
    data_ = data;
    kind_ = kind;
  }

  char* data_ = nullptr;
  Kind kind_ = Kind::kNone;
};

}  // namespace kv::http
