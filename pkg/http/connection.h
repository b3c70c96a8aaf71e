// Connection: the state machine of one client socket, from accept to close.
//
// It reads into a 4096-byte input block, parses every complete request there (pipelining),
// dispatches each to the router, appends each response to its output block, and writes when no
// further complete request is buffered: one read and one write per batch. A write that would
// block arms EPOLLOUT (once per connection) and pauses reading until the output drains, so a
// client that stops reading costs at most one output block plus one response. Blocks come from
// the reactor's pool and go back whenever the connection is idle. A connection that closes
// while the client may still be sending (a refused body, requests behind a closing one) ends its
// side of the stream first and drops what still arrives until the client's end, so the last
// answer is not destroyed by a reset. Its reads, dispatches, writes and close are execution-trace
// events (engine_trace.h).
//
// Threads: the reactor thread that accepted the socket calls Open on a free slot, then serves
// it at once or hands it to a peer reactor's epoll set; from then on only the owner's thread
// touches the connection, until it closes the socket and frees the slot. The owner pointer
// carries the hand-over (release on publish, acquire on every event).
//
// While the server stops, a connection answers what it has begun to receive and then closes:
// the answer after which no further request bytes are buffered or waiting in the socket carries
// "Connection: close", and a connection found idle closes at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/base/unique_fd.h"
#include "pkg/http/request_parser.h"

namespace kv::http {

class Reactor;
class Response;
struct ResponseFraming;

class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Accepting thread, on a free slot: takes ownership of `socket` for `reactor`.
  void Open(UniqueFd socket, Reactor* reactor);

  // The reactor that owns this slot, or null when the slot is free.
  Reactor* owner() const { return owner_.load(std::memory_order_acquire); }

  // Owner's thread: handles the epoll events of the socket.
  void OnEvents(uint32_t events);

  // Owner's thread (or the accepting thread before handing over): closes without a word.
  void Abort() { CloseSocket(); }

  // Owner's thread, once the server stops: an idle connection closes at once (after a last look
  // at the socket for a request that has arrived); one with a request being read or served goes
  // on, and its answers carry "Connection: close" from the one after which nothing more of a
  // request has arrived. Its owner's stopping() holds from then on.
  void OnStop();

 private:
  enum class State : uint8_t { kHead, kBody, kChunkedBody, kLingering, kDead };

  // The loop of one wake-up: serve what is buffered, flush, read more, until the socket is dry.
  void Run();
  bool ReadMore();

  // Event handlers, by state.
  void OnHeadBytes();
  void OnHeadComplete(size_t head_bytes);
  void OnBodyBytes(const char* data, size_t size);
  void OnBodyComplete(std::string_view leftover);
  void OnPeerClosed();
  void OnReadFailure(int error);
  void OnLingerBytes();
  void OnLastResponseFlushed();

  std::string_view Buffered() const {
    return in_ == nullptr ? std::string_view() : std::string_view(in_ + in_begin_, in_end_ - in_begin_);
  }
  // The complete request in head_; `following` is what is buffered after it.
  void Dispatch(std::string_view following);  // Answer, traced as one "request"
  void Answer(std::string_view following);     // routes it and appends its response to the output
  bool MoreRequestsFollow(std::string_view following) const;
  bool IdleWhileStopping() const;
  void Fail(int status, std::string_view description);
  void AppendResponse(const Response& response, const ResponseFraming& framing);
  void AppendRaw(std::string_view bytes);
  bool MakeOutputRoom(size_t size);
  bool Flush();
  void ArmWritable();
  void ReleaseIdleBlocks();
  void GiveOutput();
  void CloseSocket();

  std::atomic<Reactor*> owner_{nullptr};
  UniqueFd socket_;
  State state_ = State::kHead;
  bool read_more_ = false;      // the socket may hold bytes not yet read
  bool write_blocked_ = false;  // output is pending and the socket was full
  bool writable_armed_ = false; // EPOLLOUT is in the epoll set
  bool closing_ = false;        // close once the output is written
  bool peer_closed_ = false;    // the client shut its sending side, and all it sent was read
  bool peer_shut_ = false;      // epoll reported the client's shutdown; a short read reaches it
  bool output_owned_ = false;   // out_ is a heap buffer larger than a pool block
  uint16_t in_begin_ = 0;       // unconsumed input is in_[in_begin_, in_end_)
  uint16_t in_end_ = 0;
  char* in_ = nullptr;
  char* out_ = nullptr;         // pending output is out_[out_begin_, out_end_)
  char* body_block_ = nullptr;  // scratch for body bytes while a head is kept in in_
  size_t out_begin_ = 0;
  size_t out_end_ = 0;
  size_t out_capacity_ = 0;
  uint64_t body_left_ = 0;      // kBody: Content-Length bytes still to come; kLingering: budget
  uint16_t head_bytes_ = 0;     // of the request being read or answered
  size_t answer_bytes_ = 0;     // of the last response appended
  RequestHeadParser parser_;
  ChunkedBodyReader chunked_;
  RequestHead head_;
};

}  // namespace kv::http
