#include "pkg/http/connection.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "pkg/http/engine_trace.h"
#include "pkg/http/reactor.h"
#include "pkg/http/request_target.h"
#include "pkg/http/response_writer.h"

namespace kv::http {
namespace {

constexpr size_t kBlock = BufferPool::kBlockSize;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kFailureContentType = "text/plain; charset=utf-8";
// After a closing response the client may still be sending (a refused body, pipelined requests).
// Closing with unread input would reset the connection and could destroy the response before
// the client reads it, so such input is read and dropped, up to this much, before closing.
constexpr uint64_t kLingerBudget = 2 * kMaxBodyBytes;

bool OnlyEmptyLines(std::string_view bytes) {
  for (const char c : bytes) {
    if (c != '\r' && c != '\n') return false;
  }
  return true;
}

// The answer a reading failure gets: the fixed texts for the size limits and time-outs, the
// failure's own description otherwise.
std::pair<int, std::string_view> FailureAnswer(int status, std::string_view description) {
  switch (status) {
    case 431: return {431, "Request Header Fields Too Large"};
    case 408: return {408, "Request Timeout"};
    case 502: return {502, "Bad Gateway"};
    case 413: return {413, "Request Entity Too Large"};
    case 500: return {500, "Internal Server Error"};
    default: break;
  }
  if (description.find("timeout") != std::string_view::npos) return {408, "Request Timeout"};
  return {400, description};
}

}  // namespace

void Connection::Open(UniqueFd socket, Reactor* reactor) {
  // The slot's last owner cleared the owner (release) before closing the descriptor number now
  // reused, perhaps on another reactor: this load orders its writes to the slot before ours.
  [[maybe_unused]] Reactor* previous = owner_.load(std::memory_order_acquire);
  socket_ = std::move(socket);
  state_ = State::kHead;
  // The request is often already there when the socket is accepted.
  read_more_ = true;
  write_blocked_ = false;
  writable_armed_ = false;
  closing_ = false;
  peer_closed_ = false;
  peer_shut_ = false;
  in_begin_ = in_end_ = 0;
  out_begin_ = out_end_ = 0;
  body_left_ = 0;
  parser_.Reset();
  owner_.store(reactor, std::memory_order_release);
}

void Connection::OnEvents(uint32_t events) {
  // Edge-triggered: an input edge while the output is blocked must not be forgotten.
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) read_more_ = true;
  // The end of stream rides on the same edge as the last bytes: a short read that drains them
  // gets no further event, so the shutdown must be remembered now.
  if (events & (EPOLLRDHUP | EPOLLHUP)) peer_shut_ = true;
  if (write_blocked_ && (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))) {
    write_blocked_ = false;
    Flush();
  }
  if (state_ != State::kDead && !write_blocked_) Run();
  if (state_ == State::kDead) CloseSocket();
}

void Connection::Run() {
  for (;;) {
    if (state_ == State::kLingering) {
      OnLingerBytes();
      return;
    }
    if (state_ == State::kHead) OnHeadBytes();
    if (peer_closed_ && (state_ == State::kBody || state_ == State::kChunkedBody)) OnPeerClosed();
    if (state_ == State::kDead || write_blocked_) return;
    // Nothing complete is buffered any more: the batch goes out in one write.
    if (!Flush()) return;
    if (closing_) {
      OnLastResponseFlushed();
      return;
    }
    // While stopping, an idle connection reads once more before it closes: a request may have
    // arrived since the last short read.
    if (!read_more_ && !IdleWhileStopping()) {
      ReleaseIdleBlocks();
      return;
    }
    if (!ReadMore()) {
      if (state_ != State::kDead && !read_more_ && IdleWhileStopping()) state_ = State::kDead;
      return;
    }
  }
}

void Connection::OnStop() {
  if (state_ == State::kLingering || state_ == State::kDead) return;
  read_more_ = true;
  if (!write_blocked_) Run();
  if (state_ == State::kDead) CloseSocket();
}

// Nothing of a request is buffered, nothing waits to be written, and the server is stopping.
bool Connection::IdleWhileStopping() const {
  return state_ == State::kHead && !closing_ && !write_blocked_ && OnlyEmptyLines(Buffered()) &&
         owner_.load(std::memory_order_relaxed)->stopping();
}

// Reads once. A read that fills the room asked for says more may be waiting; a shorter one says
// the socket is dry, and edge-triggered epoll reports the next arrival, so no read is spent on
// EAGAIN in the common case.
bool Connection::ReadMore() {
  BufferPool& pool = owner_.load(std::memory_order_relaxed)->pool();
  char* into;
  size_t room;
  if (state_ == State::kHead) {
    if (in_ == nullptr) in_ = pool.Take();
    if (in_begin_ != 0) {
      std::memmove(in_, in_ + in_begin_, in_end_ - in_begin_);
      in_end_ = static_cast<uint16_t>(in_end_ - in_begin_);
      in_begin_ = 0;
    }
    into = in_ + in_end_;
    room = kBlock - in_end_;
    if (room == 0) {  // the head parser turns a full block into 431 before asking for more
      Fail(431, {});
      return true;
    }
  } else {
    if (body_block_ == nullptr) body_block_ = pool.Take();
    into = body_block_;
    room = state_ == State::kBody ? std::min<uint64_t>(body_left_, kBlock) : kBlock;
  }
  ssize_t got = recv(socket_.get(), into, room, 0);
  if (got > 0) {
    read_more_ = static_cast<size_t>(got) == room;
    if (state_ == State::kHead) {
      in_end_ = static_cast<uint16_t>(in_end_ + got);
    } else {
      OnBodyBytes(into, static_cast<size_t>(got));
    }
    if (!read_more_ && peer_shut_) peer_closed_ = true;
    return state_ != State::kDead;
  }
  if (got == 0) {
    read_more_ = false;
    peer_closed_ = true;
    return true;
  }
  if (errno == EINTR) return true;
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    read_more_ = false;
    ReleaseIdleBlocks();
    return false;
  }
  OnReadFailure(errno);
  return state_ != State::kDead;
}

void Connection::OnHeadBytes() {
  while (state_ == State::kHead && !closing_ && !write_blocked_) {
    std::string_view buffered = Buffered();
    if (buffered.empty()) {
      if (peer_closed_) closing_ = true;
      return;
    }
    ParseOutcome outcome = parser_.Parse(buffered, head_);
    switch (outcome.kind) {
      case ParseOutcome::Kind::kDone:
        OnHeadComplete(outcome.consumed);
        break;
      case ParseOutcome::Kind::kError:
        Fail(outcome.status, outcome.description);
        return;
      case ParseOutcome::Kind::kNeedMore:
        if (buffered.size() >= kBlock) {
          Fail(431, {});
        } else if (peer_closed_) {
          // Between requests a client may leave only line ends behind; that is a clean close.
          if (OnlyEmptyLines(buffered)) {
            closing_ = true;
          } else {
            Fail(400, HeadFailureDescription("unexpected EOF", buffered));
          }
        }
        return;
    }
  }
}

void Connection::OnHeadComplete(size_t head_bytes) {
  head_bytes_ = static_cast<uint16_t>(head_bytes);
  size_t head_end = in_begin_ + head_bytes;
  if (head_.framing == BodyFraming::kNone) {
    Dispatch(std::string_view(in_ + head_end, in_end_ - head_end));
    in_begin_ = static_cast<uint16_t>(head_end);
    parser_.Reset();
    return;
  }
  if (head_.framing == BodyFraming::kContentLength && head_.content_length > kMaxBodyBytes) {
    Fail(413, {});
    return;
  }
  if (head_.expect_continue) AppendRaw(kContinue);
  std::string_view after(in_ + head_end, in_end_ - head_end);
  if (head_.framing == BodyFraming::kContentLength) {
    size_t present = static_cast<size_t>(std::min<uint64_t>(after.size(), head_.content_length));
    if (present == head_.content_length) {
      Dispatch(after.substr(present));
      in_begin_ = static_cast<uint16_t>(head_end + present);
      parser_.Reset();
      return;
    }
    body_left_ = head_.content_length - present;
    state_ = State::kBody;
  } else {
    chunked_.Reset();
    ChunkedBodyReader::Step step = chunked_.Feed(after);
    if (step.kind == ChunkedBodyReader::Step::Kind::kError) {
      Fail(step.status, step.description);
      return;
    }
    if (step.kind == ChunkedBodyReader::Step::Kind::kDone) {
      Dispatch(after.substr(step.consumed));
      in_begin_ = static_cast<uint16_t>(head_end + step.consumed);
      parser_.Reset();
      return;
    }
    state_ = State::kChunkedBody;
  }
  // The head stays at the front of the input block (the request's views point into it); the
  // body bytes already buffered were counted, and the rest is read into a scratch block.
  in_end_ = static_cast<uint16_t>(head_end);
}

void Connection::OnBodyBytes(const char* data, size_t size) {
  if (state_ == State::kBody) {
    body_left_ -= size;
    if (body_left_ == 0) OnBodyComplete({});
    return;
  }
  ChunkedBodyReader::Step step = chunked_.Feed(std::string_view(data, size));
  if (step.kind == ChunkedBodyReader::Step::Kind::kError) {
    Fail(step.status, step.description);
  } else if (step.kind == ChunkedBodyReader::Step::Kind::kDone) {
    OnBodyComplete(std::string_view(data + step.consumed, size - step.consumed));
  }
}

// `leftover` is what followed the body in the last read: the start of the next request.
void Connection::OnBodyComplete(std::string_view leftover) {
  Dispatch(leftover);
  state_ = State::kHead;
  parser_.Reset();
  if (!leftover.empty()) std::memcpy(in_, leftover.data(), leftover.size());
  in_begin_ = 0;
  in_end_ = static_cast<uint16_t>(leftover.size());
  owner_.load(std::memory_order_relaxed)->pool().Give(body_block_);
  body_block_ = nullptr;
}

// All the client sent has been read and its stream ended in the middle of a body. (Cut-off
// heads are the head parser's to judge, in OnHeadBytes.)
void Connection::OnPeerClosed() {
  Fail(400, "error when reading request body: unexpected EOF");
}

void Connection::OnReadFailure(int error) {
  bool mid_request = state_ == State::kBody || state_ == State::kChunkedBody ||
                     !OnlyEmptyLines(Buffered());
  read_more_ = false;
  if (state_ == State::kLingering || !mid_request) {
    state_ = State::kDead;
    return;
  }
  Fail(error == ETIMEDOUT ? 408 : 502, {});
  peer_closed_ = true;  // nothing more can be read; close right after the answer
}

void Connection::OnLingerBytes() {
  if (peer_closed_) {
    state_ = State::kDead;
    return;
  }
  char* scratch = owner_.load(std::memory_order_relaxed)->pool().Take();
  for (;;) {
    ssize_t got = recv(socket_.get(), scratch, kBlock, 0);
    if (got > 0 && static_cast<uint64_t>(got) < body_left_) {
      body_left_ -= static_cast<uint64_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    state_ = State::kDead;  // end of stream, failure, or the budget is spent
    break;
  }
  owner_.load(std::memory_order_relaxed)->pool().Give(scratch);
}

void Connection::OnLastResponseFlushed() {
  bool input_left = read_more_ || in_begin_ != in_end_ || state_ != State::kHead;
  if (peer_closed_ || !input_left) {
    state_ = State::kDead;
    return;
  }
  // Send the end of stream now, keep reading until the client's.
  shutdown(socket_.get(), SHUT_WR);
  state_ = State::kLingering;
  body_left_ = kLingerBudget;
  in_begin_ = in_end_ = 0;
  ReleaseIdleBlocks();
  OnLingerBytes();
}

void Connection::Dispatch(std::string_view following) {
  if (!trace::Enabled()) [[likely]] {
    Answer(following);
    return;
  }
  const int64_t start_ns = trace::NowNanos();
  answer_bytes_ = 0;
  Answer(following);
  const uint64_t body = head_.framing == BodyFraming::kChunked         ? chunked_.data_bytes()
                        : head_.framing == BodyFraming::kContentLength ? head_.content_length
                                                                       : 0;
  TraceRequest(start_ns, head_, owner_.load(std::memory_order_relaxed)->exchange().response.status(),
               head_bytes_ + body, answer_bytes_);
}

void Connection::Answer(std::string_view following) {
  Reactor& reactor = *owner_.load(std::memory_order_relaxed);
  Exchange& exchange = reactor.exchange();
  Request& request = exchange.request;
  request.method = head_.method;
  request.target = head_.target;
  TargetParts parts = SplitRequestTarget(head_.target, head_.host);
  request.path = parts.path;
  request.query = parts.query;
  request.routing_path = RoutingPathOf(parts.path, exchange.routing_scratch);
  request.body = {};
  request.head = &head_;
  Response& response = exchange.response;
  response.Reset();
  bool handled = true;
  try {
    reactor.router().Dispatch(request, response);
  } catch (...) {
    // A throwing handler must not take the reactor thread, and every connection on it, along.
    handled = false;
  }
  if (!handled) {
    Fail(500, "Internal Server Error");
    return;
  }

  bool keep_open = head_.http11 ? !head_.connection_close : head_.connection_keep_alive;
  if (keep_open && reactor.stopping()) keep_open = MoreRequestsFollow(following);
  ResponseFraming framing;
  framing.head_request = head_.method == "HEAD";
  framing.close = !keep_open;
  framing.keep_alive = keep_open && !head_.http11;
  AppendResponse(response, framing);
  if (!keep_open) closing_ = true;
}

// While stopping: whether a further request has begun to arrive, buffered or in the socket. A
// look at the socket costs a system call, paid only then.
bool Connection::MoreRequestsFollow(std::string_view following) const {
  if (!OnlyEmptyLines(following)) return true;
  char next;
  return recv(socket_.get(), &next, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void Connection::Fail(int status, std::string_view description) {
  auto [code, body] = FailureAnswer(status, description);
  Response& response = owner_.load(std::memory_order_relaxed)->exchange().response;
  response.Reset();
  response.SetStatus(code);
  response.SetContentType(kFailureContentType);
  response.body().assign(body);
  ResponseFraming framing;
  framing.close = true;
  // A HEAD request gets no body, failure or not; the parser keeps the method until the request
  // it belongs to has been answered.
  framing.head_request = parser_.head_method();
  // Whatever was being read is abandoned; nothing behind it is answered. The client may still be
  // sending it, so the close lingers (see kLingerBudget).
  state_ = State::kHead;
  in_begin_ = in_end_ = 0;
  read_more_ = true;
  AppendResponse(response, framing);
  closing_ = true;
}

void Connection::AppendResponse(const Response& response, const ResponseFraming& framing) {
  size_t size = ResponseSize(response, framing);
  answer_bytes_ = size;
  if (!MakeOutputRoom(size)) return;
  WriteResponseTo(response, framing, owner_.load(std::memory_order_relaxed)->date(),
                  out_ + out_end_);
  out_end_ += size;
}

void Connection::AppendRaw(std::string_view bytes) {
  if (!MakeOutputRoom(bytes.size())) return;
  std::memcpy(out_ + out_end_, bytes.data(), bytes.size());
  out_end_ += bytes.size();
}

// Makes room for `size` more output bytes: write out what is pending when it does not fit, and
// grow past one block only for what the socket would not take.
bool Connection::MakeOutputRoom(size_t size) {
  if (out_ == nullptr) {
    out_ = owner_.load(std::memory_order_relaxed)->pool().Take();
    out_capacity_ = kBlock;
    out_begin_ = out_end_ = 0;
  }
  if (out_end_ + size <= out_capacity_) return true;
  if (out_begin_ != out_end_ && !write_blocked_) {
    if (!Flush()) {
      if (state_ == State::kDead) return false;
    }
  }
  if (out_ == nullptr) return MakeOutputRoom(size);  // fully written: a fresh block
  size_t pending = out_end_ - out_begin_;
  if (pending + size <= out_capacity_) {
    std::memmove(out_, out_ + out_begin_, pending);
  } else {
    char* grown = new char[pending + size];
    std::memcpy(grown, out_ + out_begin_, pending);
    GiveOutput();
    out_ = grown;
    out_capacity_ = pending + size;
    output_owned_ = true;
  }
  out_begin_ = 0;
  out_end_ = pending;
  return true;
}

// Writes the pending output. True when all of it went out; false when the socket is full (the
// rest waits for EPOLLOUT) or the connection broke (state kDead).
bool Connection::Flush() {
  while (out_begin_ != out_end_) {
    ssize_t sent = send(socket_.get(), out_ + out_begin_, out_end_ - out_begin_, MSG_NOSIGNAL);
    if (sent > 0) {
      out_begin_ += static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      write_blocked_ = true;
      ArmWritable();
      return false;
    }
    state_ = State::kDead;
    return false;
  }
  GiveOutput();
  return true;
}

// The socket joins the set for reads only, so most connections never pay for EPOLLOUT; the
// first blocked write adds it, and edge triggering keeps it quiet until the socket drains again.
void Connection::ArmWritable() {
  if (writable_armed_) return;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.u64 = static_cast<uint64_t>(socket_.get());
  int epoll_fd = owner_.load(std::memory_order_relaxed)->epoll_fd();
  // A socket served straight from its accept joins the set only now, when its write blocks.
  if (epoll_ctl(epoll_fd, EPOLL_CTL_MOD, socket_.get(), &event) != 0 &&
      (errno != ENOENT || epoll_ctl(epoll_fd, EPOLL_CTL_ADD, socket_.get(), &event) != 0)) {
    state_ = State::kDead;
    return;
  }
  writable_armed_ = true;
}

void Connection::GiveOutput() {
  if (out_ != nullptr) {
    if (output_owned_) {
      delete[] out_;
    } else {
      owner_.load(std::memory_order_relaxed)->pool().Give(out_);
    }
  }
  out_ = nullptr;
  output_owned_ = false;
  out_begin_ = out_end_ = out_capacity_ = 0;
}

void Connection::ReleaseIdleBlocks() {
  BufferPool& pool = owner_.load(std::memory_order_relaxed)->pool();
  if (out_ != nullptr && out_begin_ == out_end_) GiveOutput();
  if (body_block_ != nullptr) {
    pool.Give(body_block_);
    body_block_ = nullptr;
  }
  if (in_ != nullptr && in_begin_ == in_end_ && state_ != State::kBody &&
      state_ != State::kChunkedBody) {
    pool.Give(in_);
    in_ = nullptr;
    in_begin_ = in_end_ = 0;
  }
}

void Connection::CloseSocket() {
  Reactor* reactor = owner_.load(std::memory_order_relaxed);
  if (reactor == nullptr) return;
  // Before the descriptor goes: a client that sees the end of stream finds the event recorded.
  TraceInstant("close");
  GiveOutput();
  BufferPool& pool = reactor->pool();
  if (in_ != nullptr) pool.Give(in_);
  if (body_block_ != nullptr) pool.Give(body_block_);
  in_ = body_block_ = nullptr;
  state_ = State::kDead;
  // The slot is free once the owner is cleared; the descriptor number can be reused only after
  // the close, so the accept thread never sees the slot half-released.
  UniqueFd socket = std::move(socket_);
  owner_.store(nullptr, std::memory_order_release);
  socket.reset();
  reactor->OnConnectionClosed();
}

}  // namespace kv::http
