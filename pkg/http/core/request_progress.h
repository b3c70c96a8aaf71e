// RequestProgress: what a connection keeps of the request it is reading, from its first byte
// until it is answered: the head parser's position, the parsed head, the chunked body reader and
// the block a body is received into. RequestProgressPool: one reactor's free list of them.
//
// An idle keep-alive connection needs none of this, so it lives outside the connection's slot:
// the connection takes one when a request begins and gives it back once nothing of a request is
// buffered any more (connection_core.h). Taking and giving are a pointer swap on a free list
// (bounded_free_list.h); the pool keeps at most `max_free` for reuse and frees the rest, so steady
// serving allocates nothing and a flood of slow heads leaves no more behind than that. Take
// throws std::bad_alloc when memory is out (the connection's handling turns that into the end of
// that connection); Give never allocates. Owned by one reactor thread and used only on it: not thread-safe.
#pragma once

#include <cstddef>

#include "pkg/http/core/bounded_free_list.h"
#include "pkg/http/core/buffer_handle.h"
#include "pkg/http/wire/request_parser.h"

namespace kv::http {

struct RequestProgress {
  RequestHeadParser parser;
  RequestHead head;  // its views point into the connection's input while the body is read
  ChunkedBodyReader chunked;
  BufferHandle body_block;  // a pool block body bytes are received into (InputRoom)
  RequestProgress* next_free = nullptr;
};

struct RequestProgressLinks {
  static RequestProgress* New() { return new RequestProgress; }
  static void Delete(RequestProgress* progress) { delete progress; }
  static RequestProgress* Next(const RequestProgress* progress) { return progress->next_free; }
  static void SetNext(RequestProgress* progress, RequestProgress* next) { progress->next_free = next; }
};

// Take gives a progress at its start (its parser reset, no body block); Give takes one back at
// its start again (the caller resets its parser and gives its body block back to the pool it came
// from first): the common case has reset it already, after answering.
class RequestProgressPool : public BoundedFreeList<RequestProgress, RequestProgressLinks> {
 public:
  explicit RequestProgressPool(size_t max_free = 1024) : BoundedFreeList(max_free) {}
};

}  // namespace kv::http
