#include "pkg/http/core/connection_core.h"

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "pkg/http/core/engine_trace.h"
#include "pkg/http/core/reactor_resources.h"
#include "pkg/http/wire/request_target.h"
#include "pkg/http/wire/response_writer.h"
#include "pkg/http/wire/service_unavailable.h"

namespace kv::http {
namespace {

constexpr size_t kBlock = BufferPool::kBlockSize;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr FixedText kFailureContentType(Response::kDefaultContentType);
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
// failure's own description otherwise. The status alone decides: a description quotes the bytes
// the client sent, so a word in it says nothing of what failed (a read that timed out arrives as
// 408 from OnReadFailure).
std::pair<int, std::string_view> FailureAnswer(int status, std::string_view description) {
  switch (status) {
    case 431:
      return {431, "Request Header Fields Too Large"};
    case 408:
      return {408, "Request Timeout"};
    case 502:
      return {502, "Bad Gateway"};
    case 413:
      return {413, "Request Entity Too Large"};
    case 500:
      return {500, "Internal Server Error"};
    default:
      break;
  }
  return {400, description};
}

}  // namespace

// Every descriptor's slot holds one core, idle or not: its size is watched.
static_assert(sizeof(ConnectionCore) <= 120, "ConnectionCore grew: every descriptor's slot holds one");

inline BufferPool& ConnectionCore::pool() const { return resources_->pool(); }

void ConnectionCore::Start(ReactorResources& resources) {
  resources_ = &resources;
  state_ = State::kHead;
  answered_any_ = answered_since_settle_ = false;
  ending_ = Ending::kOpen;
  client_ = Client::kOpen;
  read_error_ = 0;
  in_begin_ = in_end_ = 0;
  out_begin_ = out_end_ = 0;
  body_left_ = 0;
  body_bytes = 0;
}

void ConnectionCore::Release() {
  if (resources_ == nullptr) return;
  TraceInstant("close");
  resources_->held().Remove(*this);
  GiveOutput();
  GiveSpill();
  in_.Give(pool());
  if (request_ != nullptr) GiveProgress(false);
  state_ = State::kDead;
  resources_ = nullptr;
}

// Runs one entry of the core: a failed allocation inside it ends this connection only.
template <typename Handler>
void ConnectionCore::HandleWithin(Handler handler) {
  try {
    handler();
  } catch (const std::bad_alloc&) {
    OnAllocationFailure();
  }
}

// --- Input -------------------------------------------------------------------------------------

std::span<char> ConnectionCore::InputRoom() {
  if (!wishes().input || state_ == State::kLingering) return {};
  std::span<char> room;
  HandleWithin([this, &room] {
    if (state_ == State::kHead) {
      // A full block was turned into 431 by the head parser before more was asked for.
      room = HeadRoom();
      return;
    }
    BufferHandle& block = request_->body_block;
    if (!block.held()) block.TakeBlock(pool());
    room = std::span<char>(block.data(), state_ == State::kBody
                                             ? static_cast<size_t>(std::min<uint64_t>(body_left_, kBlock))
                                             : kBlock);
  });
  return room;
}

void ConnectionCore::OnReceived(size_t size) {
  HandleWithin([this, size] {
    if (state_ == State::kHead) {
      in_end_ = static_cast<uint16_t>(in_end_ + size);
    } else if (state_ == State::kBody || state_ == State::kChunkedBody) {
      OnBodyBytes(request_->body_block.data(), size);
    } else {
      return;  // no room was offered
    }
    Process();
  });
}

size_t ConnectionCore::Consume(std::string_view bytes) {
  size_t taken = 0;
  bool finished = false;
  HandleWithin([this, bytes, &taken, &finished] {
    while (taken < bytes.size()) {
      std::string_view rest = bytes.substr(taken);
      if (state_ == State::kDead) {
        taken = bytes.size();
      } else if (state_ == State::kLingering) {
        OnLingerBytes(rest.size());
        taken = bytes.size();
      } else if (closing()) {
        // What follows a closing answer is dropped; the client is still sending, so the close
        // lingers.
        ending_ = Ending::kLinger;
        taken = bytes.size();
      } else if (state_ == State::kHead && in_begin_ == in_end_ && !spill_.held() &&
                 client_ != Client::kReadFailed) {
        // What lies beyond the window served in place.
        resources_->delivery_rest() = rest.substr(std::min<size_t>(rest.size(), UINT16_MAX));
        taken += ServeInPlace(rest);
      } else if (state_ == State::kHead) {
        size_t copied = TakeIntoInput(rest);
        taken += copied;
        resources_->delivery_rest() = rest.substr(copied);
        Process();
        if (copied == 0) break;  // parsing waits for output, and the block is full
      } else {
        if (spill_.held() || client_ == Client::kReadFailed) break;
        // What follows a body is copied into the input block, so a step is at most a block.
        size_t step = state_ == State::kBody
                          ? static_cast<size_t>(std::min<uint64_t>(body_left_, rest.size()))
                          : std::min(rest.size(), kBlock);
        resources_->delivery_rest() = rest.substr(step);
        OnBodyBytes(rest.data(), step);
        taken += step;
        Process();
      }
    }
    finished = true;
  });
  resources_->delivery_rest() = {};
  if (!finished) {
    // An allocation failed: the rest is abandoned with the input, which may have been left on
    // the caller's bytes.
    if (in_.kind() == BufferHandle::Kind::kBorrowed) DropForeignInput();
    taken = bytes.size();
  }
  return taken;
}

// Serves the requests at the front of `bytes` where they are, nothing being buffered before
// them; keeps in an input block only what must outlive the call: a head still arriving, the head
// of a body still arriving, or requests that wait for the output to drain. Returns how many bytes
// it went through.
size_t ConnectionCore::ServeInPlace(std::string_view bytes) {
  in_.Give(pool());  // empty
  const size_t window = std::min<size_t>(bytes.size(), UINT16_MAX);
  in_.Borrow(bytes.data());
  in_begin_ = 0;
  in_end_ = static_cast<uint16_t>(window);
  Process();
  if (in_.kind() != BufferHandle::Kind::kBorrowed) return window;
  const size_t left = in_end_ - in_begin_;
  if (left == 0 || closing()) {
    // What follows a closing answer is dropped; the client is still sending, so the close
    // lingers.
    if (left != 0) ending_ = Ending::kLinger;
    DropForeignInput();
    return window;
  }
  // A head (at most a block), or requests waiting for the output: what fits in a block is kept,
  // the rest is offered again.
  const size_t kept = std::min(left, kBlock);
  in_end_ = static_cast<uint16_t>(in_begin_ + kept);
  MoveInput(BufferHandle::Kind::kBlock);
  return window - (left - kept);
}

void ConnectionCore::DropForeignInput() {
  in_.EndBorrow();
  in_begin_ = in_end_ = 0;
}

// The free room of a full input block behind the buffered head bytes, moved to its front.
std::span<char> ConnectionCore::HeadRoom() {
  if (!in_.held()) {
    in_.TakeBlock(pool());
  } else if (in_.kind() == BufferHandle::Kind::kSmallBlock) {
    MoveInput(BufferHandle::Kind::kBlock);
  }
  if (in_begin_ != 0) {
    std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
    in_end_ = static_cast<uint16_t>(in_end_ - in_begin_);
    in_begin_ = 0;
  }
  return std::span<char>(in_.data() + in_end_, kBlock - in_end_);
}

// Copies what fits of `bytes` behind the buffered head bytes.
size_t ConnectionCore::TakeIntoInput(std::string_view bytes) {
  std::span<char> room = HeadRoom();
  size_t size = std::min(bytes.size(), room.size());
  std::memcpy(room.data(), bytes.data(), size);
  in_end_ = static_cast<uint16_t>(in_end_ + size);
  return size;
}

void ConnectionCore::OnEndOfStream() {
  HandleWithin([this] {
    if (state_ == State::kDead) return;
    if (state_ == State::kLingering) {
      state_ = State::kDead;
      return;
    }
    if (client_ != Client::kReadFailed) client_ = Client::kEnded;  // the failure goes first
    Process();
  });
}

void ConnectionCore::OnReceiveFailure(int error) {
  HandleWithin([this, error] {
    if (state_ == State::kDead) return;
    if (state_ == State::kLingering) {
      state_ = State::kDead;
      return;
    }
    if (closing()) {
      client_ = Client::kEnded;  // nothing more can be read: close right after the answer
      return;
    }
    client_ = Client::kReadFailed;
    read_error_ = static_cast<int16_t>(error);
    Process();
  });
}

// Serves what is buffered: every complete request is answered, until parsing has to wait for
// more input or for the output to drain. A closing answer that is all sent comes due here.
void ConnectionCore::Process() {
  if (state_ == State::kDead || state_ == State::kLingering) return;
  if (!closing() && !spill_.held()) {
    if (client_ == Client::kReadFailed) {
      OnReadFailure(read_error_);
    } else {
      if (state_ == State::kHead) OnHeadBytes();
      if (client_ == Client::kEnded && !closing() && !spill_.held() &&
          (state_ == State::kBody || state_ == State::kChunkedBody)) {
        OnPeerClosed();
      }
    }
  }
  if (closing() && state_ != State::kDead && out_begin_ == out_end_ && !spill_.held()) {
    FinishClosing();
  }
}

void ConnectionCore::OnHeadBytes() {
  while (state_ == State::kHead && !closing() && !spill_.held()) {
    std::string_view buffered = Buffered();
    if (buffered.empty()) {
      if (client_ == Client::kEnded) ending_ = Ending::kClose;
      return;
    }
    if (AnswerByCopy(buffered)) continue;
    // A request begins: it takes what it needs to be read across deliveries.
    if (request_ == nullptr) request_ = resources_->progress().Take();
    ParseOutcome outcome = request_->parser.Parse(buffered, request_->head);
    switch (outcome.kind) {
      case ParseOutcome::Kind::kDone:
        OnHeadComplete(outcome.consumed);
        KeepIfRepeatable(buffered.substr(0, outcome.consumed));
        break;
      case ParseOutcome::Kind::kError:
        Fail(outcome.status, outcome.description);
        return;
      case ParseOutcome::Kind::kNeedMore:
        if (buffered.size() >= kBlock) {
          Fail(431, {});
        } else if (client_ == Client::kEnded) {
          // Between requests a client may leave only line ends behind; that is a clean close.
          if (OnlyEmptyLines(buffered)) {
            ending_ = Ending::kClose;
          } else {
            Fail(400, HeadFailureDescription("unexpected EOF", buffered));
          }
        }
        return;
    }
  }
}

// The request's bytes are consumed before it is answered: a failure answer (a handler that
// threw) then abandons the input from a consistent place.
void ConnectionCore::OnHeadComplete(size_t head_bytes) {
  head_bytes_ = static_cast<uint16_t>(head_bytes);
  size_t head_end = in_begin_ + head_bytes;
  const RequestHead& head = request_->head;
  if (head.framing == BodyFraming::kNone) {
    in_begin_ = static_cast<uint16_t>(head_end);
    Dispatch(std::string_view(in_.data() + head_end, in_end_ - head_end));
    request_->parser.Reset();
    return;
  }
  if (head.framing == BodyFraming::kContentLength && head.content_length > kMaxBodyBytes) {
    Fail(413, {});
    return;
  }
  if (head.expect_continue) AppendRaw(kContinue);
  std::string_view after(in_.data() + head_end, in_end_ - head_end);
  if (head.framing == BodyFraming::kContentLength) {
    size_t present = static_cast<size_t>(std::min<uint64_t>(after.size(), head.content_length));
    if (present == head.content_length) {
      in_begin_ = static_cast<uint16_t>(head_end + present);
      Dispatch(after.substr(present));
      request_->parser.Reset();
      return;
    }
    body_left_ = static_cast<uint32_t>(head.content_length - present);
    body_bytes = static_cast<uint32_t>(present);
    state_ = State::kBody;
  } else {
    ChunkedBodyReader& chunked = request_->chunked;
    chunked.Reset();
    ChunkedBodyReader::Step step = chunked.Feed(after);
    if (step.kind == ChunkedBodyReader::Step::Kind::kError) {
      Fail(step.status, step.description);
      return;
    }
    if (step.kind == ChunkedBodyReader::Step::Kind::kDone) {
      in_begin_ = static_cast<uint16_t>(head_end + step.consumed);
      Dispatch(after.substr(step.consumed));
      request_->parser.Reset();
      return;
    }
    body_bytes = static_cast<uint32_t>(after.size());
    state_ = State::kChunkedBody;
  }
  // The head stays at the front of the input block (the request's views point into it); the
  // body bytes already buffered were counted, and the rest is received elsewhere.
  in_end_ = static_cast<uint16_t>(head_end);
}

void ConnectionCore::OnBodyBytes(const char* data, size_t size) {
  CountBodyBytes(size);
  if (state_ == State::kBody) {
    body_left_ -= static_cast<uint32_t>(size);
    if (body_left_ == 0) OnBodyComplete({});
    return;
  }
  ChunkedBodyReader::Step step = request_->chunked.Feed(std::string_view(data, size));
  if (step.kind == ChunkedBodyReader::Step::Kind::kError) {
    Fail(step.status, step.description);
  } else if (step.kind == ChunkedBodyReader::Step::Kind::kDone) {
    OnBodyComplete(std::string_view(data + step.consumed, size - step.consumed));
  }
}

// `leftover` is what followed the body in the same delivery (at most a block): the start of the
// next request.
void ConnectionCore::OnBodyComplete(std::string_view leftover) {
  Dispatch(leftover);
  state_ = State::kHead;
  request_->parser.Reset();
  in_begin_ = in_end_ = 0;
  if (in_.kind() == BufferHandle::Kind::kSmallBlock) MoveInput(BufferHandle::Kind::kBlock);
  if (!leftover.empty()) std::memcpy(in_.data(), leftover.data(), leftover.size());
  in_begin_ = 0;
  in_end_ = static_cast<uint16_t>(leftover.size());
  request_->body_block.Give(pool());
}

// A request whose head is byte for byte that of this wake-up's repeatable answer gets a copy of
// it (repeatable_answer.h says why that is exact). Each request is dispatched instead while a
// trace records (every request is an event of its own) or the server stops (each answer decides
// its own close), and when the copy does not fit behind the output (the usual path spills it).
bool ConnectionCore::AnswerByCopy(std::string_view buffered) {
  const RepeatableAnswer& kept = resources_->repeatable();
  if (!kept.Answers(buffered) || trace::Enabled() || resources_->stopping()) return false;
  const std::string_view answer = kept.answer();
  char* at = OutputRoomInBlock(answer.size());  // a kept answer fits in a block
  if (at == nullptr) return false;
  std::memcpy(at, answer.data(), answer.size());
  answer_bytes_ = static_cast<uint32_t>(answer.size());
  in_begin_ = static_cast<uint16_t>(in_begin_ + kept.head_size());
  answered_any_ = answered_since_settle_ = true;
  // The parser may have read part of this head in an earlier delivery.
  if (request_ != nullptr) request_->parser.Reset();
  return true;
}

// Keeps the answer just appended to the request of `head` as the wake-up's repeatable answer when
// its handler marked it repeatable, the request had no body, the connection stays open and the
// answer lies whole in the output block.
void ConnectionCore::KeepIfRepeatable(std::string_view head) {
  if (!resources_->exchange().response.repeatable() || request_->head.framing != BodyFraming::kNone ||
      state_ != State::kHead || closing() || spill_.held() || !out_.held() || answer_bytes_ > out_end_) {
    return;
  }
  resources_->repeatable().Keep(head,
                                std::string_view(out_.data() + out_end_ - answer_bytes_, answer_bytes_));
}

// Saturating: only the slowest bodies' order depends on it.
void ConnectionCore::CountBodyBytes(size_t size) {
  const uint64_t total = uint64_t{body_bytes} + size;
  body_bytes = total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
}

// All the client sent has been given and its stream ended in the middle of a body. (Cut-off
// heads are the head parser's to judge, in OnHeadBytes.)
void ConnectionCore::OnPeerClosed() { Fail(400, "error when reading request body: unexpected EOF"); }

void ConnectionCore::OnReadFailure(int error) {
  bool mid_request = state_ == State::kBody || state_ == State::kChunkedBody || !OnlyEmptyLines(Buffered());
  if (!mid_request) {
    // Nothing is owed but the answers already due.
    client_ = Client::kEnded;
    ending_ = Ending::kClose;
    return;
  }
  Fail(error == ETIMEDOUT ? 408 : 502, {});
  client_ = Client::kEnded;  // nothing more can be read; close right after the answer
}

void ConnectionCore::OnLingerBytes(size_t size) {
  if (size >= body_left_) {
    state_ = State::kDead;  // the budget is spent
    return;
  }
  body_left_ -= static_cast<uint32_t>(size);
}

// The closing answer is all sent: close, or linger while the client may still be sending.
void ConnectionCore::FinishClosing() {
  bool input_left = ending_ == Ending::kLinger || in_begin_ != in_end_ || state_ != State::kHead ||
                    (client_ != Client::kEnded && InputMayWait(false));
  if (client_ == Client::kEnded || !input_left) {
    state_ = State::kDead;
    return;
  }
  state_ = State::kLingering;
  body_left_ = kLingerBudget;
  in_begin_ = in_end_ = 0;
  ReleaseIdleBlocks();
}

// --- Answers -----------------------------------------------------------------------------------

void ConnectionCore::Dispatch(std::string_view following) {
  answered_any_ = answered_since_settle_ = true;
  if (!trace::Enabled()) [[likely]] {
    Answer(following);
    return;
  }
  const int64_t start_ns = trace::NowNanos();
  answer_bytes_ = 0;
  dispatching_ = true;
  Answer(following);
  dispatching_ = false;
  const RequestHead& head = request_->head;
  const uint64_t body = head.framing == BodyFraming::kChunked         ? request_->chunked.data_bytes()
                        : head.framing == BodyFraming::kContentLength ? head.content_length
                                                                      : 0;
  TraceRequest(start_ns, head, resources_->exchange().response.status(), head_bytes_ + body, answer_bytes_);
}

void ConnectionCore::Answer(std::string_view following) {
  Exchange& exchange = resources_->exchange();
  Request& request = exchange.request;
  const RequestHead& head = request_->head;
  request.method = head.method;
  request.target = head.target;
  TargetParts parts = SplitRequestTarget(head.target, head.host);
  request.path = parts.path;
  request.query = parts.query;
  request.routing_path = RoutingPathOf(parts.path, exchange.routing_scratch);
  request.body = {};
  request.head = &head;
  Response& response = exchange.response;
  response.Reset();
  bool handled = true;
  try {
    resources_->router().Dispatch(request, response);
  } catch (const std::bad_alloc&) {
    throw;  // this connection's end, not a 500 (HandleWithin)
  } catch (...) {
    // A throwing handler must not take the reactor thread, and every connection on it, along.
    handled = false;
  }
  if (!handled) {
    Fail(500, "Internal Server Error");
    return;
  }

  bool keep_open = head.http11 ? !head.connection_close : head.connection_keep_alive;
  if (keep_open && resources_->stopping()) keep_open = MoreRequestsFollow(following);
  ResponseFraming framing;
  framing.head_request = head.method == "HEAD";
  framing.close = !keep_open;
  framing.keep_alive = keep_open && !head.http11;
  AppendResponse(response, framing);
  if (!keep_open) {
    ending_ = !following.empty() || InputMayWait(false) ? Ending::kLinger : Ending::kClose;
  }
}

// While stopping: whether a further request has begun to arrive, buffered or in the socket.
bool ConnectionCore::MoreRequestsFollow(std::string_view following) {
  return !OnlyEmptyLines(following) || !OnlyEmptyLines(resources_->delivery_rest()) || InputMayWait(true);
}

// What the trace shows of a request refused before it was routed: its head when it was read
// whole, else the method and target of its request line when that was split.
void ConnectionCore::RefusedHead(RequestHead& head, uint64_t& bytes_in) const {
  if (request_ == nullptr) return;
  if (request_->parser.done()) {
    head = request_->head;
    bytes_in = head_bytes_;
    return;
  }
  const std::string_view buffered = Buffered();
  head.method = request_->parser.method_in(buffered);
  head.target = request_->parser.target_in(buffered);
  bytes_in = buffered.size();
}

void ConnectionCore::Fail(int status, std::string_view description) {
  // Every answer is one "request" event: Dispatch traces those it routed, this the refusals.
  const bool traced = trace::Enabled() && !dispatching_;
  const int64_t start_ns = traced ? trace::NowNanos() : 0;
  RequestHead refused;
  uint64_t bytes_in = 0;
  if (traced) RefusedHead(refused, bytes_in);  // before the input is abandoned
  auto [code, body] = FailureAnswer(status, description);
  Response& response = resources_->exchange().response;
  response.Reset();
  response.SetStatus(code);
  response.SetContentType(kFailureContentType);
  response.body().assign(body);
  ResponseFraming framing;
  framing.close = true;
  // A HEAD request gets no body, failure or not; the parser keeps the method until the request
  // it belongs to has been answered.
  framing.head_request = request_ != nullptr && request_->parser.head_method();
  // Whatever was being read is abandoned; nothing behind it is answered. The client may still be
  // sending it, so the close lingers (see kLingerBudget).
  state_ = State::kHead;
  in_begin_ = in_end_ = 0;
  AppendResponse(response, framing);
  ending_ = Ending::kLinger;
  if (traced) TraceRequest(start_ns, refused, code, bytes_in, answer_bytes_);
}

// Whatever was being done is abandoned. Complete answers already in the output go first, then
// the fixed 503 when it fits in memory already held, then the connection closes, lingering as
// after any closing answer. Nothing here allocates.
bool ConnectionCore::Refuse() {
  ending_ = Ending::kLinger;
  char answer[kServiceUnavailableMaxSize];
  const size_t size = ComposeServiceUnavailable(answer, resources_->date(), Unavailable::kConcurrencyLimit);
  char* at = OutputRoomHeld(size);
  if (at == nullptr) {
    state_ = State::kDead;
    return false;
  }
  std::memcpy(at, answer, size);
  return true;
}

void ConnectionCore::OnAllocationFailure() {
  resources_->notices().AllocationFailed();
  if (state_ == State::kDead) return;
  if (state_ == State::kLingering) {
    state_ = State::kDead;
    return;
  }
  if (closing()) return;  // a closing answer is on its way already
  in_.Give(pool());
  if (request_ != nullptr) GiveProgress(false);
  state_ = State::kHead;
  in_begin_ = in_end_ = 0;
  if (client_ == Client::kReadFailed) client_ = Client::kOpen;
  ending_ = Ending::kLinger;
  char answer[kServiceUnavailableMaxSize];
  size_t size = ComposeServiceUnavailable(answer, resources_->date(), Unavailable::kOutOfMemory);
  if (char* at = OutputRoomHeld(size)) {
    std::memcpy(at, answer, size);
  } else if (out_begin_ == out_end_ && !spill_.held()) {
    state_ = State::kDead;  // nothing to send and nowhere to put the answer
  }
}

void ConnectionCore::AppendResponse(const Response& response, const ResponseFraming& framing) {
  ResponseHeadCache& heads = resources_->exchange().heads;
  size_t size = heads.Prepare(response, framing, resources_->date());
  answer_bytes_ = size;
  char* at = OutputRoomInBlock(size);
  if (at == nullptr) [[unlikely]]
    at = OutputRoom(size);
  heads.Write(response, framing, resources_->date(), at);
}

// The answers' short way to output room: a fresh block for the first answer of a batch, or the
// room behind what is pending in the block (the common case of a batch). Null when neither
// serves (spilled output, a full block, an answer larger than a block): OutputRoom then decides.
char* ConnectionCore::OutputRoomInBlock(size_t size) {
  if (spill_.held()) return nullptr;
  if (!out_.held()) {
    if (size > kBlock) return nullptr;
    out_.TakeBlock(pool());
    out_begin_ = 0;
    out_end_ = static_cast<uint32_t>(size);
    return out_.data();
  }
  if (out_end_ + size > OutCapacity()) return nullptr;
  char* at = out_.data() + out_end_;
  out_end_ += static_cast<uint32_t>(size);
  return at;
}

void ConnectionCore::AppendRaw(std::string_view bytes) {
  std::memcpy(OutputRoom(bytes.size()), bytes.data(), bytes.size());
}

// Room for `size` more output bytes, counted as output at once. Pending bytes never move: what
// does not fit behind them goes to the spill area, and parsing waits for the output to drain.
char* ConnectionCore::OutputRoom(size_t size) {
  if (spill_.held()) return SpillRoom(size);
  if (out_.held() && out_begin_ == out_end_ && out_.owned_heap()) GiveOutput();
  if (!out_.held()) {
    out_.TakeBlock(pool());
    out_begin_ = out_end_ = 0;
  }
  if (out_begin_ == out_end_) out_begin_ = out_end_ = 0;
  if (out_end_ + size <= OutCapacity()) {
    char* at = out_.data() + out_end_;
    out_end_ += static_cast<uint32_t>(size);
    return at;
  }
  if (out_begin_ != out_end_) return SpillRoom(size);
  // Nothing pending and one response larger than a block: a buffer of its size.
  BufferHandle grown;
  grown.NewHeap(size);
  GiveOutput();
  out_.Adopt(grown);
  out_end_ = static_cast<uint32_t>(size);
  return out_.data();
}

char* ConnectionCore::SpillRoom(size_t size) {
  if (!spill_.held()) {
    if (size > kBlock) {
      spill_.NewHeap(size);
    } else {
      spill_.TakeBlock(pool());
    }
    spill_size_ = 0;
  } else if (spill_size_ + size > SpillCapacity()) {
    // The spill is not being sent yet, so it may move.
    BufferHandle grown;
    grown.NewHeap(spill_size_ + size);
    std::memcpy(grown.data(), spill_.data(), spill_size_);
    uint32_t kept = spill_size_;
    GiveSpill();
    spill_.Adopt(grown);
    spill_size_ = kept;
  }
  char* at = spill_.data() + spill_size_;
  spill_size_ += static_cast<uint32_t>(size);
  return at;
}

// The same room without allocating: behind what is pending, or in a block the pool already
// holds. Null when there is none.
char* ConnectionCore::OutputRoomHeld(size_t size) {
  if (spill_.held()) {
    if (spill_size_ + size > SpillCapacity()) return nullptr;
    char* at = spill_.data() + spill_size_;
    spill_size_ += static_cast<uint32_t>(size);
    return at;
  }
  if (out_.held() && out_begin_ == out_end_ && out_.owned_heap()) GiveOutput();
  if (!out_.held()) {
    if (!out_.TakeHeldBlock(pool())) return nullptr;
    out_begin_ = out_end_ = 0;
  }
  if (out_begin_ == out_end_) out_begin_ = out_end_ = 0;
  if (out_end_ + size > OutCapacity()) return nullptr;
  char* at = out_.data() + out_end_;
  out_end_ += static_cast<uint32_t>(size);
  return at;
}

// --- Output ------------------------------------------------------------------------------------

std::string_view ConnectionCore::Output() const {
  return std::string_view(out_.data() + out_begin_, out_end_ - out_begin_);
}

void ConnectionCore::OnSent(size_t size) {
  HandleWithin([this, size] {
    out_begin_ += static_cast<uint32_t>(size);
    if (out_begin_ < out_end_) return;
    out_begin_ = out_end_ = 0;
    // Parsing waited only for a spill; otherwise all that is buffered was served already.
    bool resume = spill_.held();
    if (resume || out_.owned_heap()) GiveOutput();
    if (resume) {
      // The spilled answers go next; parsing resumes behind them.
      out_.Adopt(spill_);
      out_end_ = std::exchange(spill_size_, 0);
    }
    if (resume || closing()) Process();
  });
}

void ConnectionCore::OnSendFailure(int /*error*/) { state_ = State::kDead; }

// --- Turns -------------------------------------------------------------------------------------

void ConnectionCore::Settle() {
  if (state_ == State::kDead) return;
  // The common case, a kept-alive connection whose answers went out: nothing of a request is
  // left, so everything goes back at once.
  if (state_ == State::kHead && !closing() && in_begin_ == in_end_ && out_begin_ == out_end_ &&
      !spill_.held() && !resources_->stopping()) [[likely]] {
    GiveIdleBlocks();
    resources_->held().Place(*this, answered_any_ ? Standing::kIdle : Standing::kHead, resources_->turn_us(),
                             answered_since_settle_);
    answered_since_settle_ = false;
    return;
  }
  // Next to it, where a backend's send completes later (io_uring): the answers are out with the
  // kernel and nothing else of a request is left. Only the output stays; the connection waits
  // for its client to take it, from the moment the output began to wait.
  if (state_ == State::kHead && !closing() && in_begin_ == in_end_ && !spill_.held() &&
      !resources_->stopping()) [[likely]] {
    GiveRequestBlocks();
    resources_->held().Place(*this, Standing::kUnread, resources_->turn_us(), false);
    answered_since_settle_ = false;
    return;
  }
  HandleWithin([this] {
    // While stopping, a connection found idle long enough closes, after a last look for a
    // request that may have arrived since its last read.
    if (IdleWhileStopping() && !InputMayWait(true)) {
      state_ = State::kDead;
      return;
    }
    ReleaseIdleBlocks();
  });
  if (state_ == State::kDead) return;
  Standing now;
  if (out_begin_ != out_end_ || spill_.held()) {
    now = Standing::kUnread;
  } else if (state_ == State::kLingering) {
    now = Standing::kLingering;
  } else if (state_ == State::kBody || state_ == State::kChunkedBody) {
    now = Standing::kBody;
  } else {
    now = in_begin_ == in_end_ && answered_any_ ? Standing::kIdle : Standing::kHead;
  }
  // Answers waiting keep the stamp of when they began to wait, however many turns they take.
  resources_->held().Place(*this, now, resources_->turn_us(),
                           answered_since_settle_ && now != Standing::kUnread);
  answered_since_settle_ = false;
}

void ConnectionCore::OnStop() {
  if (state_ == State::kDead || state_ == State::kLingering) return;
  // A connection waiting for a request that holds no place yet (nothing settled it since it was
  // accepted) begins its wait now, so that the grace time runs for it too.
  if (standing == Standing::kBusy && state_ == State::kHead && !closing() && out_begin_ == out_end_ &&
      !spill_.held() && OnlyEmptyLines(Buffered())) {
    resources_->held().Place(*this, answered_any_ ? Standing::kIdle : Standing::kHead, resources_->turn_us(),
                             false);
  }
  HandleWithin([this] {
    if (IdleWhileStopping() && !InputMayWait(true)) state_ = State::kDead;
  });
}

// Nothing of a request is buffered, nothing waits to be sent, the server is stopping, and the
// connection has waited for a request for at least kStopIdleGraceUs (a connection whose answer
// just went out holds no place yet: it is new to waiting).
bool ConnectionCore::IdleWhileStopping() const {
  const bool waiting = standing == Standing::kIdle || standing == Standing::kHead;
  return resources_->stopping() && state_ == State::kHead && !closing() && out_begin_ == out_end_ &&
         !spill_.held() && OnlyEmptyLines(Buffered()) && waiting &&
         resources_->turn_us() - held_since_us >= kStopIdleGraceUs;
}

// --- Blocks ------------------------------------------------------------------------------------

void ConnectionCore::ReleaseIdleBlocks() {
  if (out_.held() && out_begin_ == out_end_) GiveOutput();
  const bool in_body = state_ == State::kBody || state_ == State::kChunkedBody;
  if (request_ != nullptr) {
    if (!in_body && in_begin_ == in_end_) {
      // Nothing of a request is left: after an answer (not a failure) the parser is at its start.
      GiveProgress(state_ == State::kHead && !closing());
    } else {
      request_->body_block.Give(pool());
    }
  }
  if (!in_.held()) return;
  if (in_begin_ == in_end_ && !in_body) {
    in_.Give(pool());
    in_begin_ = in_end_ = 0;
  } else if (in_.kind() != BufferHandle::Kind::kSmallBlock &&
             static_cast<size_t>(in_end_ - in_begin_) <= BufferPool::kSmallBlockSize) {
    // A head still arriving, or one waiting for its body: only its bytes are kept meanwhile.
    MoveInput(BufferHandle::Kind::kSmallBlock);
  }
}

// Nothing of a request is buffered and nothing waits to be sent (no failure either): the output
// block, the input block and the request progress (its parser reset after the last answer, its
// body block already given back) go back as they are.
void ConnectionCore::GiveIdleBlocks() {
  GiveOutput();
  GiveRequestBlocks();
}

// Nothing of a request is buffered: the input block and the request progress go back.
void ConnectionCore::GiveRequestBlocks() {
  in_.Give(pool());
  in_begin_ = in_end_ = 0;
  if (request_ != nullptr) GiveProgress(true);
}

// Moves the unconsumed input to the front of a new pool block of `kind` (kBlock or kSmallBlock)
// and gives the old one back. A head whose body is being read keeps its views into the input, so
// they move along.
void ConnectionCore::MoveInput(BufferHandle::Kind kind) {
  BufferHandle to;
  if (kind == BufferHandle::Kind::kSmallBlock) {
    to.TakeSmallBlock(pool());
  } else {
    to.TakeBlock(pool());
  }
  const char* from = in_.data() + in_begin_;
  size_t size = in_end_ - in_begin_;
  std::memcpy(to.data(), from, size);
  if (state_ == State::kBody || state_ == State::kChunkedBody) {
    RequestHead& head = request_->head;
    for (std::string_view* view : {&head.method, &head.target, &head.host}) {
      if (view->data() >= from && view->data() <= from + size) {
        *view = std::string_view(to.data() + (view->data() - from), view->size());
      }
    }
  }
  in_.Give(pool());
  in_.Adopt(to);
  in_begin_ = 0;
  in_end_ = static_cast<uint16_t>(size);
}

// Gives the request progress back with its body block; `at_start` says that its parser was
// reset after the last answer and nothing was read since.
void ConnectionCore::GiveProgress(bool at_start) {
  request_->body_block.Give(pool());
  if (!at_start) request_->parser.Reset();
  resources_->progress().Give(std::exchange(request_, nullptr));
}

void ConnectionCore::GiveOutput() {
  out_.Give(pool());
  out_begin_ = out_end_ = 0;
}

void ConnectionCore::GiveSpill() {
  spill_.Give(pool());
  spill_size_ = 0;
}

}  // namespace kv::http
