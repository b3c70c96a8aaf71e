// RequestProgress: what a connection keeps of the request it is reading, from its first byte
// until it is answered: the head parser's position, the parsed head, the chunked body reader and
// the block a body is received into. RequestProgressPool: one reactor's free list of them.
//
// An idle keep-alive connection needs none of this, so it lives outside the connection's slot:
// the connection takes one when a request begins and gives it back once nothing of a request is
// buffered any more (connection_core.h). Taking and giving are a pointer swap on a free list; the
// pool keeps at most `max_free` for reuse and frees the rest, so steady serving allocates nothing
// and a flood of slow heads leaves no more behind than that. Take throws std::bad_alloc when
// memory is out (the connection's handling turns that into the end of that connection); Give
// never allocates. Owned by one reactor thread and used only on it: not thread-safe.
#pragma once

#include <cstddef>

#include "pkg/http/wire/request_parser.h"

namespace kv::http {

struct RequestProgress {
  RequestHeadParser parser;
  RequestHead head;  // its views point into the connection's input while the body is read
  ChunkedBodyReader chunked;
  char* body_block = nullptr;  // a pool block body bytes are received into (InputRoom)
  RequestProgress* next_free = nullptr;
};

class RequestProgressPool {
 public:
  explicit RequestProgressPool(size_t max_free = 1024) : max_free_(max_free) {}
  ~RequestProgressPool() { ReleaseSpare(0); }
  RequestProgressPool(const RequestProgressPool&) = delete;
  RequestProgressPool& operator=(const RequestProgressPool&) = delete;

  // A progress at its start: its parser reset, no body block.
  RequestProgress* Take() {
    RequestProgress* progress = free_;
    if (progress == nullptr) [[unlikely]]
      return new RequestProgress;
    free_ = progress->next_free;
    --free_count_;
    return progress;
  }

  // Returns one from Take, at its start again (the caller resets its parser and gives its body
  // block back first): the common case has reset it already, after answering.
  void Give(RequestProgress* progress) {
    if (free_count_ >= max_free_) [[unlikely]] {
      delete progress;
      return;
    }
    progress->next_free = free_;
    free_ = progress;
    ++free_count_;
  }

  size_t free_count() const { return free_count_; }

  // Fills the free list with `count` up front (see BufferPool::Prefill).
  void Prefill(size_t count) {
    for (size_t i = 0; i < count; ++i) Give(new RequestProgress);
  }

  // Frees those kept for reuse beyond `keep` (see BufferPool::ReleaseSpare).
  void ReleaseSpare(size_t keep) {
    while (free_count_ > keep) {
      RequestProgress* progress = free_;
      free_ = progress->next_free;
      --free_count_;
      delete progress;
    }
  }

 private:
  RequestProgress* free_ = nullptr;
  size_t free_count_ = 0;
  size_t max_free_;
};

}  // namespace kv::http
