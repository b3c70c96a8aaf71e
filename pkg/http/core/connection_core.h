// ConnectionCore: the HTTP/1.1 state machine of one connection, fed with bytes, with no system
// call inside. A backend (one file per I/O interface: epoll, io_uring) moves the bytes: it gives
// the core what it received and the end of the stream, sends what the core hands back, and
// carries out the core's decisions (send, shut the write side and linger, close).
//
// What the core does, once for every backend:
// - It parses every complete request in its 4096-byte input (pipelining), dispatches each to the
//   router and appends each response to its output: one answer batch per delivery of bytes. An
//   "Expect: 100-continue" head gets its interim answer before its body is read.
// - A request whose head is byte for byte that of the reactor's repeatable answer of this
//   wake-up (repeatable_answer.h: the last answer, on any of its connections, that its handler
//   marked repeatable, to a request without a body, keeping the connection open) gets a copy of
//   that answer without being parsed or dispatched: a pipelined batch of identical requests, or
//   the same request on many kept-alive connections, costs one dispatch a wake-up. Not while a
//   trace records or the server stops, where each request is dispatched.
// - Output that does not fit behind what is pending is never moved or overwritten: the response
//   goes to a second area (a pool block, or one buffer of its size for a larger one) and parsing
//   pauses until the backend reports the pending output sent. A client that stops reading so
//   costs at most one output block plus one response.
// - A closing answer ("Connection: close", a failure, an allocation failure) is a decision
//   visible with that answer (wishes().after_output), so a backend can submit the close with the
//   send. When the client may still be sending (a refused body, requests behind the closing one,
//   unread bytes) the decision is to linger: the backend shuts its write side once the output is
//   sent and feeds what still arrives to Consume, which drops it, until the client's end of stream
//   or a budget of bytes; the reactor closes a lingering connection after
//   ReactorResources::kLingerMs whatever it receives.
// - An allocation that fails while it is served (the pool, the parser, a handler) ends this
//   connection only: complete answers already due still go out, then the fixed 503 (composed in a
//   block the pool already holds; nothing on that path allocates), and the connection closes.
//   The failure is counted in the reactor's notices. No exception leaves the core.
// - It keeps its place among its reactor's held connections (HeldEntry, held_connections.h) by
//   what it waits for, updated by Settle; an answer in flight (output pending) holds no place and
//   is never reclaimed.
// - It holds no block while idle: Settle gives its blocks back, and a head still arriving (or one
//   waiting for its body) keeps only its bytes, in a small block. What a request in progress
//   needs (the parser's position, the head, the body reader: request_progress.h) is taken from
//   the reactor when its first byte arrives and given back once nothing of a request is buffered,
//   so an idle connection is its slot alone.
// - While the server stops (ReactorResources::BeginStop, then OnStop), a connection answers what
//   it has begun to receive and then closes: the answer after which nothing more of a request is
//   buffered or waiting carries "Connection: close", and a connection found idle closes once it
//   has been idle for kStopIdleGraceUs. Sooner would race a request already on its way: a client
//   sends its next request as soon as the last answer is in, and a connection closed under it
//   fails that request; one that stays open a moment longer answers it, closing.
// - The "request" and "close" execution-trace events (engine_trace.h).
//
// How a backend drives it, after any event of its socket:
//   1. Bytes received: either into the core's own room (InputRoom, then OnReceived: no copy) or
//      from the backend's own buffer (Consume: the core keeps what it needs, and the buffer can go
//      back at once). The end of stream is OnEndOfStream; a failed read is OnReceiveFailure.
//   2. wishes() says what to do next: send Output() (after_output says what follows once it is
//      all sent), feed more input, linger, or close now. OnSent reports sent bytes; it may resume
//      parsing and so produce more output. A failed send is OnSendFailure.
//   3. Settle once the backend is done with the connection for this turn (before it waits again).
//   4. When the socket is to be closed (close_now, the last output of a closing decision sent,
//      reclamation, the end of the linger time, the end of the server): Release, then close.
//
// Threads: one thread at a time, the owning reactor's; nothing in the core is atomic. Handing a
// connection to another reactor's thread is the backend's business (publish with release, take
// with acquire, before its first call).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "pkg/http/core/buffer_handle.h"
#include "pkg/http/core/buffer_pool.h"
#include "pkg/http/core/held_connections.h"
#include "pkg/http/core/request_progress.h"

namespace kv::http {

class ReactorResources;
class Response;
struct ResponseFraming;

// While the server stops: how long a connection must have been idle (or open without a byte)
// before it is closed without an answer (ConnectionCore's description).
inline constexpr int64_t kStopIdleGraceUs = 500'000;

class ConnectionCore : public HeldEntry {
 public:
  // What happens once Output() has been sent in full.
  enum class After : uint8_t {
    kKeepOpen,  // go on reading requests
    kSendMore,  // send the answers that did not fit behind these, then decide
    kClose,     // close the socket (the client sent nothing more that the core knows of)
    kLinger,    // shut the write side, then feed whatever arrives to Consume until close_now
  };

  struct Wishes {
    // Bytes received are welcome now (InputRoom is non-empty, or Consume takes them). False while
    // parsing waits for output to drain, after a closing answer, and once closed.
    bool input = false;
    // Output() is not empty: send it.
    bool output = false;
    // Set whenever a closing answer is in Output() (or already sent while lingering). kClose may
    // still turn into kLinger when bytes arrive before the output is sent; a backend that already
    // submitted the close with the send keeps to it.
    After after_output = After::kKeepOpen;
    // The write side is to be shut now (once) and input drained through Consume: the closing
    // answer is sent and the client may still be sending.
    bool lingering = false;
    // Close the socket now (Release first); nothing more is to be sent.
    bool close_now = false;
  };

  ConnectionCore() = default;
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;
  virtual ~ConnectionCore() = default;

  // A freshly accepted connection of `resources`' reactor (also a slot reused after Release).
  // The request is often there already: wishes().input holds.
  void Start(ReactorResources& resources);

  // Gives every block back, leaves the held lists and records the "close" trace event. The core
  // is then closed (close_now holds) until the next Start. Call it before the descriptor goes, so
  // that a client seeing the end of stream finds the close in the trace. Idempotent.
  void Release();

  // Right after Start, for a newcomer that cannot be served (the connection cap, or descriptors
  // out with nothing to reclaim): the fixed 503 for the concurrency limit, then lingering as after
  // any closing answer, so that what the client sent is read and the answer arrives rather than
  // a reset. The answer goes in a block the pool holds in reserve (no allocation); false, with the
  // core closed, when there is none.
  bool Refuse();

  bool started() const { return resources_ != nullptr; }
  bool closed() const { return state_ == State::kDead; }

  // --- Input -----------------------------------------------------------------------------------

  // Where the next received bytes go (an epoll read straight into it), taking a block from the
  // pool when needed. Empty when no input is wanted now, and while lingering (drop what arrives
  // through Consume). Valid until the next call into the core.
  std::span<char> InputRoom();
  // `size` bytes (at least 1, at most the room's size) were received into the last InputRoom.
  void OnReceived(size_t size);

  // Bytes received into the backend's own buffer (an io_uring provided buffer): requests are
  // parsed and answered where they are, and only what must outlive the call is copied into the
  // input block (a head still arriving, the head of a body still arriving, requests waiting for
  // the output to drain); body bytes are counted where they are, bytes after a closing answer are
  // dropped. Returns how many it took: all of them, unless parsing waits for output to drain and
  // the input block is full, or a body would have to be read meanwhile; the backend offers the
  // rest again once wishes().input holds. The bytes need not outlive the call, so the buffer can
  // go back at once.
  size_t Consume(std::string_view bytes);

  // The client ended its stream (a read returned 0): everything it sent has been given.
  void OnEndOfStream();
  // A read failed with the system error `error` (ECONNRESET, ETIMEDOUT, ...).
  void OnReceiveFailure(int error);

  // --- Output ----------------------------------------------------------------------------------

  // The bytes to send, in order. Their address and contents stay as they are until OnSent reports
  // them sent: new answers are only ever appended behind them (or wait in a second area), so a
  // send submitted earlier stays valid. A backend with a send in flight sends, after its
  // completion, only what lies behind the bytes it submitted.
  std::string_view Output() const;
  // The first `size` bytes of Output() went out. When all of it has, the block goes back and
  // paused parsing resumes (more output may follow), or the closing decision comes due.
  void OnSent(size_t size);
  // A send failed (EPIPE, ECONNRESET, ...): the connection is to close now.
  void OnSendFailure(int error);

  // --- Turns -----------------------------------------------------------------------------------

  Wishes wishes() const {
    Wishes wishes;
    if (state_ == State::kDead) {
      wishes.close_now = true;
      return wishes;
    }
    wishes.output = out_begin_ != out_end_;
    if (state_ == State::kLingering) {
      wishes.input = true;
      wishes.lingering = true;
      wishes.after_output = After::kLinger;
    } else if (closing() && spill_.held()) {
      // The closing answer did not fit behind the pending ones: the decision rides with it.
      wishes.after_output = After::kSendMore;
    } else if (closing()) {
      const bool may_send = ending_ == Ending::kLinger && client_ != Client::kEnded;
      wishes.after_output = may_send ? After::kLinger : After::kClose;
    } else {
      wishes.input = !spill_.held() && client_ != Client::kReadFailed;
    }
    return wishes;
  }

  // The backend is done with the connection for this turn: idle blocks go back to the pool (an
  // idle connection holds none, a waiting head only a small block) and the connection takes its
  // place among the held connections by what it waits for. While the server stops, a connection
  // found idle closes here (close_now), after asking InputMayWait(true): look at wishes() after.
  void Settle();

  // The server stops (after ReactorResources::BeginStop): an idle connection closes at once
  // (close_now), after asking InputMayWait(true) whether a request has arrived meanwhile; one
  // with a request being read or served goes on, and its answers carry "Connection: close" from
  // the one after which nothing more of a request has arrived. Nothing for a closed or lingering
  // connection.
  void OnStop();

 protected:
  // The backend's answer to one question: whether bytes may wait in the socket that the core has
  // not been given yet. With `look` false, what the backend already believes, without a system
  // call (epoll: its last read filled the room it was given); asked when a closing answer is
  // decided, to choose between closing and lingering. With `look` true, look now (a system call
  // is fine: it is asked only while the server stops, once per answer or idle moment).
  virtual bool InputMayWait(bool look) = 0;

 private:
  // What the connection is reading, or how far its end has come.
  enum class State : uint8_t { kHead, kBody, kChunkedBody, kLingering, kDead };
  // How the connection ends, decided by a closing answer in the output (a failure, "Connection:
  // close", the end of the client's stream): once the output is sent it closes, or lingers
  // (State::kLingering) while the client may still be sending.
  enum class Ending : uint8_t {
    kOpen,    // no closing answer: requests go on
    kClose,   // close once the closing answer is sent
    kLinger,  // the same, but the client may still be sending: linger, unless its stream ended
  };
  // The client's side of the stream, as far as it has been given to the core.
  enum class Client : uint8_t {
    kOpen,        // more may arrive
    kReadFailed,  // a read failed (read_error_) while parsing waited; handled when it resumes
    kEnded,       // its stream ended (or nothing more can be read), and all it sent was given
  };

  bool closing() const { return ending_ != Ending::kOpen; }
  inline BufferPool& pool() const;  // the reactor's (defined with the core)

  template <typename Handler>
  void HandleWithin(Handler handler);
  void OnAllocationFailure();
  void Process();
  void OnHeadBytes();
  void OnHeadComplete(size_t head_bytes);
  bool AnswerByCopy(std::string_view buffered);
  void KeepIfRepeatable(std::string_view head);
  void OnBodyBytes(const char* data, size_t size);
  void OnBodyComplete(std::string_view leftover);
  void OnPeerClosed();
  void OnReadFailure(int error);
  void OnLingerBytes(size_t size);
  void FinishClosing();
  size_t ServeInPlace(std::string_view bytes);
  void DropForeignInput();
  std::span<char> HeadRoom();
  size_t TakeIntoInput(std::string_view bytes);

  std::string_view Buffered() const {
    return in_.held() ? std::string_view(in_.data() + in_begin_, in_end_ - in_begin_) : std::string_view();
  }
  void Dispatch(std::string_view following);  // Answer, traced as one "request"
  void Answer(std::string_view following);    // routes it and appends its response to the output
  bool MoreRequestsFollow(std::string_view following);
  bool IdleWhileStopping() const;
  void Fail(int status, std::string_view description);
  void RefusedHead(RequestHead& head, uint64_t& bytes_in) const;
  void AppendResponse(const Response& response, const ResponseFraming& framing);
  void AppendRaw(std::string_view bytes);
  char* OutputRoomInBlock(size_t size);
  char* OutputRoom(size_t size);
  char* SpillRoom(size_t size);
  char* OutputRoomHeld(size_t size);
  void ReleaseIdleBlocks();
  void GiveIdleBlocks();
  void GiveRequestBlocks();
  void GiveProgress(bool at_start);
  void CountBodyBytes(size_t size);
  void MoveInput(BufferHandle::Kind kind);
  void GiveOutput();
  void GiveSpill();
  size_t OutCapacity() const { return out_.owned_heap() ? out_end_ : BufferPool::kBlockSize; }
  size_t SpillCapacity() const { return spill_.owned_heap() ? spill_size_ : BufferPool::kBlockSize; }

  // Laid out small: every descriptor's slot holds one, idle or not. Each buffer handle is a
  // pointer and its kind; the small fields after it sit in the rest of its eight bytes.
  ReactorResources* resources_ = nullptr;
  // The request being read, from its first byte until nothing of a request is buffered (and
  // while its body arrives); null while idle.
  RequestProgress* request_ = nullptr;
  // Unconsumed input is in_[in_begin_, in_end_): a block, a small block (what a waiting head
  // keeps), or borrowed (the bytes Consume is serving in place).
  [[no_unique_address]] BufferHandle in_;
  uint16_t in_begin_ = 0;
  uint16_t in_end_ = 0;
  uint16_t head_bytes_ = 0;  // of the request being read or answered
  // Pending output is out_[out_begin_, out_end_): a block, or a heap buffer for one answer larger
  // than a block (always full, so its capacity is out_end_).
  [[no_unique_address]] BufferHandle out_;
  State state_ = State::kDead;
  Ending ending_ = Ending::kOpen;
  Client client_ = Client::kOpen;
  bool answered_any_ = false;           // between requests it is idle rather than waiting for a head
  bool answered_since_settle_ = false;  // a new wait begins: the held place restarts
  bool dispatching_ = false;            // a traced request is being answered: it traces its failure
  uint32_t out_begin_ = 0;
  uint32_t out_end_ = 0;
  // Answers that did not fit behind the pending output, spill_[0, spill_size_): a block, or a
  // heap buffer (always full). While there is one, parsing waits for the output to drain.
  [[no_unique_address]] BufferHandle spill_;
  int16_t read_error_ = 0;  // with Client::kReadFailed
  uint32_t spill_size_ = 0;
  uint32_t body_left_ = 0;     // kBody: Content-Length bytes still to come; kLingering: budget
  uint32_t answer_bytes_ = 0;  // of the last response appended
};

}  // namespace kv::http
