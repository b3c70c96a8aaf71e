// ConnectionTable: every connection slot of one server, indexed by socket descriptor.
//
// Slots are made in chunks on first use and never freed before the table, so a slot's address is
// stable for the life of the server. Any thread may call Get (which may add a chunk) and Find. Who may touch
// a slot's contents is the slot's own business (Connection publishes its owner with release/acquire).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

#include "pkg/http/engine/epoll/epoll_connection.h"

namespace kv::http {

class ConnectionTable {
 public:
  static constexpr size_t kChunkSlots = 1024;

  // Holds descriptors below `capacity`.
  explicit ConnectionTable(size_t capacity)
      : chunk_count_((capacity + kChunkSlots - 1) / kChunkSlots),
        chunks_(new std::atomic<EpollConnection*>[chunk_count_]) {
    for (size_t i = 0; i < chunk_count_; ++i) chunks_[i].store(nullptr, std::memory_order_relaxed);
  }
  ~ConnectionTable() {
    for (size_t i = 0; i < chunk_count_; ++i) delete[] chunks_[i].load(std::memory_order_relaxed);
  }
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  size_t capacity() const { return chunk_count_ * kChunkSlots; }

  // Any accepting thread: the slot of `fd`, making its chunk when needed; null when out of range
  // or out of memory for the chunk.
  EpollConnection* Get(int fd) {
    if (fd < 0 || static_cast<size_t>(fd) >= capacity()) return nullptr;
    std::atomic<EpollConnection*>& chunk = chunks_[static_cast<size_t>(fd) / kChunkSlots];
    EpollConnection* slots = chunk.load(std::memory_order_acquire);
    if (slots == nullptr) {
      // Reactors accept concurrently: the first to publish its chunk wins, the other's goes.
      EpollConnection* made = new (std::nothrow) EpollConnection[kChunkSlots];
      if (made == nullptr) return nullptr;
      if (chunk.compare_exchange_strong(slots, made, std::memory_order_acq_rel)) {
        slots = made;
      } else {
        delete[] made;
      }
    }
    return &slots[static_cast<size_t>(fd) % kChunkSlots];
  }

  // Any thread: the slot of `fd`, or null when its chunk was never made.
  EpollConnection* Find(int fd) const {
    if (fd < 0 || static_cast<size_t>(fd) >= capacity()) return nullptr;
    EpollConnection* slots = chunks_[static_cast<size_t>(fd) / kChunkSlots].load(std::memory_order_acquire);
    return slots == nullptr ? nullptr : &slots[static_cast<size_t>(fd) % kChunkSlots];
  }

 private:
  size_t chunk_count_;
  std::unique_ptr<std::atomic<EpollConnection*>[]> chunks_;
};

}  // namespace kv::http
