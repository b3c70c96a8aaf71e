#include "pkg/http/engine/uring/uring_reactor.h"

#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "pkg/base/thread_name.h"
#include "pkg/http/core/engine_notices.h"
#include "pkg/http/engine/acceptor.h"
#include "pkg/http/wire/service_unavailable.h"

namespace kv::http {
namespace {

constexpr unsigned kSubmissionEntries = 1024;
constexpr unsigned kCompletionEntries = 16384;
// 2 KiB buffers measured faster than larger ones on loopback; a power of two of them. The kernel
// fills them in turn, so all of them end up resident: 1024 (2 MiB a ring) added some 200 bytes to
// every one of 10,000 idle connections per ring; a ring that runs dry re-arms its receives.
constexpr unsigned kBufferCount = 256;
constexpr unsigned kBufferSize = 2048;
constexpr uint16_t kBufferGroup = 0;
// Sockets another thread may place here before this one has taken them.
constexpr size_t kInboxRoom = 4096;
// Sockets a multishot accept may deliver in one turn without the list growing.
constexpr size_t kAcceptedRoom = 1024;
// One-shot accepts each reactor keeps outstanding on a shared listener. On two CPUs, for a
// connection per request: 1 made 133k a second (an io_uring_enter per connection, to arm the
// next), 4 made 145k, 8 made 151k (0.12 io_uring_enter a connection), 16 only 112k.
constexpr unsigned kAcceptsAhead = 8;
// Turns CloseAll waits for a cancelled accept to end, so that no accepted socket is left behind.
constexpr int kAcceptEndRounds = 8;
constexpr int kAcceptEndWaitMs = 10;

constexpr uint32_t kGenerationMask = 0xffffff;

uint64_t PlainToken(uint8_t op) { return static_cast<uint64_t>(op) << 56; }
uint8_t OpOf(uint64_t token) { return static_cast<uint8_t>(token >> 56); }

UringConnection& OwnerOf(HeldEntry& entry) { return static_cast<UringConnection&>(entry); }

// Whether the core takes received bytes now.
bool Taking(const ConnectionCore::Wishes& wishes) { return wishes.input || wishes.lingering; }

}  // namespace

UringReactor::UringReactor(const Router& router, std::atomic<size_t>& open_connections,
                           EngineNotices& notices)
    : ServingReactor(router, open_connections, notices) {
  inbox_.reserve(kInboxRoom);
  taking_.reserve(kInboxRoom);
  starved_.reserve(kChunkSlots);
  accepted_.reserve(kAcceptedRoom);
  held_next_.assign(kBufferCount, UringConnection::kNoBuffer);
  held_size_.assign(kBufferCount, 0);
}

UringReactor::~UringReactor() {
  if (thread_.joinable()) {
    ending_.store(true, std::memory_order_release);
    Wake();
    thread_.join();
  }
}

void UringReactor::Wake() {
  uint64_t one = 1;
  ssize_t written = write(wake_.get(), &one, sizeof one);
  (void)written;  // an eventfd write of 1 cannot fail short of overflow
}

Error UringReactor::Start() {
  // Blocking: the ring waits on it (a non-blocking file would make its read fail at once).
  wake_.reset(eventfd(0, EFD_CLOEXEC));
  if (!wake_.valid()) return ErrnoError("eventfd", errno);
  static std::atomic<int> started{0};
  const int number = started.fetch_add(1, std::memory_order_relaxed);
  std::promise<Error> set_up;
  std::future<Error> set_up_done = set_up.get_future();
  try {
    thread_ = std::thread([this, number, &set_up] {
      NameCurrentThread("reactor-" + std::to_string(number));
      RunThreadStart();
      // The ring belongs to the thread that submits to it.
      Error error = SetUp();
      const bool ok = error.ok();
      set_up.set_value(std::move(error));
      if (ok) Loop();
      // On this thread: the ring's registrations belong to its issuer.
      buffers_.reset();
      ring_.reset();
    });
  } catch (const std::system_error& failure) {
    return Error::Failure(std::string("reactor thread: ") + failure.what());
  }
  Error error = set_up_done.get();
  if (!error.ok()) thread_.join();
  return error;
}

Error UringReactor::SetUp() {
  Result<std::unique_ptr<UringRing>> ring =
      UringRing::Create({.entries = kSubmissionEntries, .cq_entries = kCompletionEntries});
  if (!ring.ok()) return ring.error();
  ring_ = std::move(*ring);
  task_running_ = ring_->task_running();
  Result<std::unique_ptr<ProvidedBuffers>> buffers =
      ProvidedBuffers::Create(*ring_, kBufferGroup, kBufferCount, kBufferSize);
  if (!buffers.ok()) return buffers.error();
  buffers_ = std::move(*buffers);
  return Error();
}

bool UringReactor::Adopt(UniqueFd& socket, bool own_thread) {
  if (own_thread) {
    UringConnection* c = OpenSlot(std::move(socket));
    if (c == nullptr) return false;
    ArmReceive(*c, false);
    c->Settle();
    return true;
  }
  bool first = false;
  {
    std::lock_guard lock(inbox_mutex_);
    if (inbox_.size() >= kInboxRoom) return false;
    first = inbox_.empty();
    inbox_.push_back(socket.release());  // room reserved: no allocation
  }
  // Behind others, a wake-up is on its way already: the loop takes the whole inbox at once
  // (TakeHandedOver, on every wake-up), so one hand-over a turn costs the system call, not each.
  if (first) Wake();
  return true;
}

bool UringReactor::AdoptRefused(UniqueFd& socket) {
  UringConnection* c = OpenSlot(std::move(socket));
  if (c == nullptr) return false;
  if (!c->Refuse()) {
    // No block for the answer: it is written straight to the socket, which closes at once.
    SendServiceUnavailable(c->socket_.get(), date(), Unavailable::kConcurrencyLimit);
    Close(*c);
    return true;
  }
  Drive(*c);
  return true;
}

Error UringReactor::WatchListener(int listen_fd, Acceptor* acceptor) {
  set_acceptor(acceptor);
  listen_fd_.store(listen_fd, std::memory_order_release);
  Wake();
  return Error();
}

void UringReactor::UnwatchListener(int listen_fd) {
  int expected = listen_fd;
  if (listen_fd_.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) Wake();
}

void UringReactor::WindDown() {
  winding_down_.store(true, std::memory_order_release);
  Wake();
}

void UringReactor::Loop() {
  ArmWake();
  while (!ending_.load(std::memory_order_acquire)) {
    buffers_->Publish();
    RearmStarved();
    // Sockets accepted beyond one batch are placed in the next turn, which does not wait.
    const int timeout_ms = accepted_next_ < accepted_.size() ? 0 : WaitTimeoutMs();
    if (int error = ring_->SubmitAndWait(timeout_ms); error < 0) break;
    resources().BeginTurn();
    HandleCompletions();
    // Reclaiming and accepting come after the turn's completions: connections whose answers went
    // out are idle by then, and so can make room if descriptors are short. Catching up meanwhile
    // may bring another wake-up or the listener's readiness.
    PlaceAccepted();
    while (woken_ || listener_ready_) {
      if (std::exchange(woken_, false)) HandleReclaimRequests();
      if (std::exchange(listener_ready_, false)) AcceptReady();
    }
    FinishTurn();
  }
  CloseAll();
}

unsigned UringReactor::HandleCompletions() {
  in_completions_ = true;
  const unsigned handled = ring_->ForEachCompletion([this](const io_uring_cqe& cqe) {
    // The last resort for a failed allocation outside of a connection's own handling: the
    // completion's work is dropped, the reactor and its connections live on.
    try {
      Complete(cqe);
    } catch (const std::bad_alloc&) {
      notices().AllocationFailed();
    }
  });
  in_completions_ = false;
  return handled;
}

void UringReactor::CatchUp() {
  if (in_completions_ || catching_up_) return;
  catching_up_ = true;
  for (int round = 0; round < 2; ++round) {
    if (ring_->SubmitAndGetEvents() != 0 || HandleCompletions() == 0) break;
  }
  catching_up_ = false;
}

void UringReactor::Complete(const io_uring_cqe& cqe) {
  const Op op = static_cast<Op>(OpOf(cqe.user_data));
  if (op == Op::kWake) return OnWake();
  if (op == Op::kAccept) return OnAccepted(cqe);
  if (op == Op::kListen) return OnListenerReady(cqe.res);
  UringConnection* c = SlotOf(cqe.user_data);
  if (c == nullptr) {
    // Of a connection already closed: only a buffer it took needs handling.
    if (ProvidedBuffers::Carries(cqe)) {
      buffers_->NoteTaken();
      buffers_->Give(ProvidedBuffers::IdOf(cqe));
    }
    return;
  }
  switch (op) {
    case Op::kReceive:
      return OnReceived(*c, cqe);
    case Op::kSend:
      return OnSent(*c, cqe.res);
    case Op::kClose:
      return OnLinkedClose(*c, cqe.res);
    default:
      return;  // a cancellation: its target's completion tells the rest
  }
}

void UringReactor::ArmWake() {
  io_uring_sqe* sqe = ring_->Sqe();
  io_uring_prep_read(sqe, wake_.get(), &wake_value_, sizeof wake_value_, 0);
  io_uring_sqe_set_data64(sqe, PlainToken(static_cast<uint8_t>(Op::kWake)));
}

void UringReactor::OnWake() {
  ArmWake();
  if (ending_.load(std::memory_order_acquire)) return;
  // Connections handed over first, so that a stop puts them on its road too.
  TakeHandedOver();
  if (winding_down_.exchange(false, std::memory_order_acq_rel)) StopConnections();
  if (polled_fd_ >= 0 && listen_fd_.load(std::memory_order_acquire) != polled_fd_) CancelListener();
  if (polled_fd_ < 0) ArmListener();
  woken_ = true;  // requests for reclamation are handled once the completions are
}

// A single reactor takes connections with a multishot accept: the kernel accepts each as it
// arrives, with no system call of ours. Where that fails for want of descriptors (the kernel takes
// one before it looks at the queue, so it fails at once even with nobody waiting) the listener is
// polled instead and the acceptor accepts with accept4. With several reactors, each keeps
// kAcceptsAhead one-shot accepts outstanding: a multishot accept of a shared listener is woken
// first every time, the same ring, which then hands its peers their share through their inboxes
// (on 2 CPUs 0.91x the throughput of polling, 7 % more CPU a connection), while one-shot accepts
// leave the kernel's queue of waiters as they complete and join its end when armed again, so the
// connections go to the rings in turn. The poll is one at a time, armed again after each batch.
void UringReactor::ArmListener() {
  int fd = listen_fd_.load(std::memory_order_acquire);
  if (fd < 0 || listen_cancelling_) return;
  Acceptor* accepting = acceptor();
  const bool accept = !accept_polling_ && accepting != nullptr;
  const bool shared = accept && accepting->reactor_count() > 1;
  // Catching up while accepting may handle a wake-up that finds one outstanding already; one-shot
  // accepts on a shared listener are topped up as they complete.
  if (polled_fd_ >= 0 && !(polled_fd_ == fd && listen_multishot_ && shared)) return;
  listen_multishot_ = accept;
  if (accept && !shared) {
    ring_->PrepMultishotAccept(fd, PlainToken(static_cast<uint8_t>(Op::kAccept)));
    accepts_out_ = 1;
  } else if (accept) {
    // With several reactors, several one-shot accepts each, topped up as they complete: the
    // kernel queues them exclusively, in turn, so each connection goes to the next waiting
    // accept, and the reactors' shares stay even (a multishot accept would stay first in the
    // queue and take them all). More than one lets a turn take several connections, and their
    // accepts are armed again together in the next.
    for (; accepts_out_ < kAcceptsAhead; ++accepts_out_) {
      ring_->PrepAccept(fd, PlainToken(static_cast<uint8_t>(Op::kAccept)));
    }
  } else {
    io_uring_sqe* sqe = ring_->Sqe();
    // Exclusive, as the epoll reactors watch it: a connection wakes one waiting reactor, not
    // every one of them to race for it with accept4.
    io_uring_prep_poll_add(sqe, fd, POLLIN | EPOLLEXCLUSIVE);
    io_uring_sqe_set_data64(sqe, PlainToken(static_cast<uint8_t>(Op::kListen)));
  }
  polled_fd_ = fd;
  listener_held_.store(true, std::memory_order_release);
}

// What the kernel accepts until the cancellation takes effect is served all the same
// (OnAccepted): a socket accepted has an owner.
void UringReactor::CancelListener() {
  if (polled_fd_ < 0 || listen_cancelling_) return;
  const Op target = listen_multishot_ ? Op::kAccept : Op::kListen;
  ring_->PrepCancel(PlainToken(static_cast<uint8_t>(target)), PlainToken(static_cast<uint8_t>(Op::kCancel)),
                    /*all=*/true);
  listen_cancelling_ = true;
}

void UringReactor::OnListenerReady(int res) {
  const bool wanted = listen_fd_.load(std::memory_order_acquire) == polled_fd_;
  polled_fd_ = -1;
  listener_held_.store(false, std::memory_order_release);
  listen_cancelling_ = false;
  if (res > 0 && wanted) {
    listener_ready_ = true;
    return;
  }
  // A failed poll (the listener closed) is not armed again; WatchListener arms it anew.
  if (res == -ECANCELED) ArmListener();
}

void UringReactor::OnAccepted(const io_uring_cqe& cqe) {
  if (cqe.res >= 0) {
    // Placed once the turn's completions are handled, like a batch of accept4.
    UniqueFd socket(cqe.res);
    try {
      accepted_.push_back(socket.get());
      socket.release();
    } catch (const std::bad_alloc&) {
      notices().AllocationFailed();  // the connection is refused
    }
  }
  if (cqe.flags & IORING_CQE_F_MORE) return;
  // It ended: it took one connection, was cancelled, found a completion queue too full to take
  // the next socket, or failed. Armed again at once unless the failure is one that would only
  // repeat (EMFILE, ENFILE, ...): the acceptor's own path deals with those, once the accepts still
  // outstanding are cancelled.
  const int res = cqe.res;
  if (res < 0 && res != -ECANCELED && !IsPassingAcceptFailure(-res)) accept_polling_ = true;
  if (accepts_out_ > 0) --accepts_out_;
  if (accepts_out_ == 0) {
    polled_fd_ = -1;
    listener_held_.store(false, std::memory_order_release);
    listen_cancelling_ = false;
  } else if (accept_polling_) {
    CancelListener();
  }
  ArmListener();
}

// One batch a turn, as accept4 takes them: the kernel accepts a whole burst at once, and a burst
// served in one turn would have all its answers in flight together, each with its output block,
// which the pool then keeps.
void UringReactor::PlaceAccepted() {
  Acceptor* accepting = acceptor();
  // Placing may catch up (to reclaim), which can accept more: they join the end of the list.
  for (size_t placed = 0; placed < Acceptor::kAcceptBatch && accepted_next_ < accepted_.size(); ++placed) {
    UniqueFd socket(accepted_[accepted_next_++]);
    if (accepting != nullptr) accepting->TakeAccepted(*this, std::move(socket));
  }
  if (accepted_next_ == accepted_.size()) {
    accepted_.clear();
    accepted_next_ = 0;
  }
}

void UringReactor::AcceptReady() {
  try {
    // The queue found empty by accept4 means that a descriptor was free: the multishot accept
    // takes over again.
    if (acceptor() != nullptr && acceptor()->AcceptBatch(*this)) accept_polling_ = false;
  } catch (const std::bad_alloc&) {
    notices().AllocationFailed();
  }
  ArmListener();
}

void UringReactor::TakeHandedOver() {
  {
    std::lock_guard lock(inbox_mutex_);
    taking_.swap(inbox_);
  }
  for (int fd : taking_) {
    UringConnection* c = OpenSlot(UniqueFd(fd));
    if (c == nullptr) {
      OnConnectionClosed();  // it was counted for this reactor
      continue;
    }
    ArmReceive(*c, false);
    c->Settle();
  }
  taking_.clear();
}

UringConnection* UringReactor::OpenSlot(UniqueFd socket) {
  if (free_slots_.empty()) {
    std::unique_ptr<UringConnection[]> chunk(new (std::nothrow) UringConnection[kChunkSlots]);
    if (chunk == nullptr) {
      notices().AllocationFailed();  // the connection is refused
      return nullptr;
    }
    const uint32_t first = static_cast<uint32_t>(chunks_.size() * kChunkSlots);
    try {
      free_slots_.reserve(free_slots_.size() + kChunkSlots);
      chunks_.push_back(std::move(chunk));
    } catch (const std::bad_alloc&) {
      notices().AllocationFailed();
      return nullptr;
    }
    for (uint32_t i = kChunkSlots; i-- > 0;) {
      chunks_.back()[i].slot_ = first + i;
      free_slots_.push_back(first + i);
    }
  }
  const uint32_t slot = free_slots_.back();
  free_slots_.pop_back();
  UringConnection& c = chunks_[slot / kChunkSlots][slot % kChunkSlots];
  c.socket_ = std::move(socket);
  c.owner_ = this;
  c.generation_ = (c.generation_ + 1) & kGenerationMask;
  c.send_bytes_ = 0;
  c.held_head_ = c.held_tail_ = UringConnection::kNoBuffer;
  c.held_offset_ = 0;
  c.pending_failure_ = 0;
  c.open_ = true;
  c.receive_ = UringConnection::Receive::kNone;
  c.last_full_ = c.pending_end_ = c.write_shut_ = false;
  c.linked_close_ = c.close_wanted_ = c.held_back_ = false;
  c.Start(resources());
  return &c;
}

bool UringReactor::ReceivedUnseen(const UringConnection& c) const {
  const uint64_t token = Token(Op::kReceive, c);
  return ring_->overflowed() ||
         ring_->AnyUnseen([token](const io_uring_cqe& cqe) { return cqe.user_data == token && cqe.res > 0; });
}

uint64_t UringReactor::Token(Op op, const UringConnection& c) {
  return PlainToken(static_cast<uint8_t>(op)) | static_cast<uint64_t>(c.generation_) << 32 | c.slot_;
}

UringConnection* UringReactor::SlotOf(uint64_t token) {
  const uint32_t slot = static_cast<uint32_t>(token);
  if (slot / kChunkSlots >= chunks_.size()) return nullptr;
  UringConnection& c = chunks_[slot / kChunkSlots][slot % kChunkSlots];
  if (!c.open_ || c.generation_ != ((token >> 32) & kGenerationMask)) return nullptr;
  return &c;
}

void UringReactor::Drive(UringConnection& c) {
  for (;;) {
    // A close wanted waits for the send in flight, and nothing else is done meanwhile.
    if (!c.open_ || c.linked_close_ || c.close_wanted_) return;
    const ConnectionCore::Wishes wishes = c.wishes();
    if (wishes.close_now) {
      Close(c);
      return;
    }
    const bool taking = Taking(wishes);
    // Bytes already received come before any that may still arrive.
    if (taking && c.held_head_ != UringConnection::kNoBuffer) {
      if (FeedHeld(c)) continue;
    } else if (taking && (c.pending_end_ || c.pending_failure_ != 0)) {
      if (c.pending_end_) {
        c.pending_end_ = false;
        c.OnEndOfStream();
      } else {
        c.OnReceiveFailure(std::exchange(c.pending_failure_, 0));
      }
      continue;
    }
    if (wishes.output && c.send_bytes_ == 0) SubmitSend(c, wishes);
    if (c.linked_close_) return;  // the core's blocks stay until the send completes
    if (wishes.lingering && !c.write_shut_) {
      // Send the end of stream now, keep reading until the client's.
      shutdown(c.socket_.get(), SHUT_WR);
      c.write_shut_ = true;
    }
    if (taking && c.receive_ == UringConnection::Receive::kNone &&
        c.held_head_ == UringConnection::kNoBuffer && !c.pending_end_) {
      ArmReceive(c, true);
    } else if (!taking && c.receive_ == UringConnection::Receive::kMultishot) {
      CancelReceive(c);
    }
    break;
  }
  // Settling may close it: a connection found idle while the server stops.
  c.Settle();
  if (c.closed()) Close(c);
}

// Gives the core what it will take of the held buffers; true when it took something. The buffer
// being fed is out of the list meanwhile: the core asks whether more input waits behind it.
bool UringReactor::FeedHeld(UringConnection& c) {
  bool took = false;
  while (c.held_head_ != UringConnection::kNoBuffer) {
    const uint16_t id = c.held_head_;
    const uint16_t offset = c.held_offset_;
    c.held_head_ = held_next_[id];
    if (c.held_head_ == UringConnection::kNoBuffer) c.held_tail_ = UringConnection::kNoBuffer;
    c.held_offset_ = 0;
    std::string_view bytes = buffers_->BytesOfId(id, held_size_[id]).substr(offset);
    const size_t taken = c.Consume(bytes);
    took = took || taken != 0;
    if (taken < bytes.size()) {
      held_next_[id] = c.held_head_;
      c.held_head_ = id;
      if (c.held_tail_ == UringConnection::kNoBuffer) c.held_tail_ = id;
      c.held_offset_ = static_cast<uint16_t>(offset + taken);
      break;
    }
    buffers_->Give(id);
    if (c.closed()) break;
  }
  return took;
}

void UringReactor::Hold(UringConnection& c, uint16_t id, uint16_t size, uint16_t offset) {
  held_next_[id] = UringConnection::kNoBuffer;
  held_size_[id] = size;
  if (c.held_tail_ == UringConnection::kNoBuffer) {
    c.held_head_ = id;
    c.held_offset_ = offset;
  } else {
    held_next_[c.held_tail_] = id;
  }
  c.held_tail_ = id;
}

void UringReactor::GiveHeld(UringConnection& c) {
  for (uint16_t id = c.held_head_; id != UringConnection::kNoBuffer;) {
    const uint16_t next = held_next_[id];
    buffers_->Give(id);
    id = next;
  }
  c.held_head_ = c.held_tail_ = UringConnection::kNoBuffer;
  c.held_offset_ = 0;
}

void UringReactor::ArmReceive(UringConnection& c, bool multishot) {
  ring_->PrepReceive(c.socket_.get(), kBufferGroup, multishot, Token(Op::kReceive, c));
  c.receive_batch_ = ring_->batch();
  c.receive_ = multishot ? UringConnection::Receive::kMultishot : UringConnection::Receive::kOneShot;
}

void UringReactor::CancelReceive(UringConnection& c) {
  if (!c.receiving() || c.receive_ == UringConnection::Receive::kCancelling) return;
  ring_->PrepCancel(Token(Op::kReceive, c), Token(Op::kCancel, c));
  c.receive_ = UringConnection::Receive::kCancelling;
}

void UringReactor::SubmitSend(UringConnection& c, const ConnectionCore::Wishes& wishes) {
  std::string_view output = c.Output();
  c.send_bytes_ = static_cast<uint32_t>(output.size());
  if (wishes.after_output != ConnectionCore::After::kClose) {
    ring_->PrepSend(c.socket_.get(), output, Token(Op::kSend, c));
    return;
  }
  // A closing answer leaves with the end of stream. Outside a stop, the core closes only where the
  // client asked for it (or ended its stream): it sends nothing more, so the close itself, linked
  // behind the send, can put the end of stream on the answer's segment. While stopping, a client
  // that did not ask may still send its next request, and a close that finds unread input resets
  // the connection and drops the answer held back: a shutdown on this thread, once the send
  // completes (Close), sends it first. (A shutdown on the ring would be handed to one of the
  // kernel's worker threads, since it cannot run without blocking: that hop cost 40 % of the CPU
  // time of a connection per request on two CPUs.)
  if (!resources().stopping() && !c.receiving() && c.held_head_ == UringConnection::kNoBuffer &&
      !c.pending_end_) {
    ring_->PrepSendThenClose(c.socket_.get(), output, Token(Op::kSend, c), Token(Op::kClose, c));
    c.linked_close_ = true;
    return;
  }
  ring_->PrepClosingSend(c.socket_.get(), output, Token(Op::kSend, c));
  c.held_back_ = true;
}

void UringReactor::OnReceived(UringConnection& c, const io_uring_cqe& cqe) {
  if (!(cqe.flags & IORING_CQE_F_MORE)) c.receive_ = UringConnection::Receive::kNone;  // it ended
  const int res = cqe.res;
  if (ProvidedBuffers::Carries(cqe)) {
    buffers_->NoteTaken();
    const uint16_t id = ProvidedBuffers::IdOf(cqe);
    if (res <= 0) {
      buffers_->Give(id);
    } else {
      c.last_full_ = static_cast<unsigned>(res) == kBufferSize;
      // The common case: nothing held before these bytes and the core wants them, so they go to
      // it straight from the completion; only what it leaves is held.
      size_t taken = 0;
      if (c.held_head_ == UringConnection::kNoBuffer && !c.linked_close_ && !c.pending_end_ &&
          c.pending_failure_ == 0 && Taking(c.wishes())) {
        taken = c.Consume(buffers_->BytesOf(cqe));
      }
      if (taken == static_cast<size_t>(res)) {
        buffers_->Give(id);
      } else {
        Hold(c, id, static_cast<uint16_t>(res), static_cast<uint16_t>(taken));
      }
    }
  }
  if (res == 0) {
    c.pending_end_ = true;
  } else if (res == -ENOBUFS && c.receive_ == UringConnection::Receive::kNone) {
    c.receive_ = UringConnection::Receive::kStarved;
    starved_.push_back(Token(Op::kReceive, c));
  } else if (res < 0 && res != -ECANCELED && res != -EINTR) {
    c.pending_failure_ = -res;
  }
  // With a linked close on its way, what arrived is dropped with the connection.
  if (c.open_ && !c.linked_close_) Drive(c);
}

void UringReactor::OnSent(UringConnection& c, int res) {
  c.send_bytes_ = 0;
  if (res > 0) {
    c.OnSent(static_cast<size_t>(res));
  } else {
    c.OnSendFailure(res < 0 ? -res : EPIPE);
  }
  if (c.linked_close_) {
    // The close follows at once; the core's blocks are the kernel's no longer.
    if (c.wishes().close_now) c.Release();
    return;
  }
  if (c.close_wanted_) {
    Close(c);
    return;
  }
  Drive(c);
}

void UringReactor::OnLinkedClose(UringConnection& c, int res) {
  c.linked_close_ = false;
  if (res == 0) {
    c.socket_.release();  // the kernel closed it
    c.Release();
    FreeSlot(c);
    return;
  }
  // The send failed or fell short, which broke the link: the socket is still open.
  if (c.close_wanted_) {
    Close(c);
    return;
  }
  Drive(c);
}

void UringReactor::Close(UringConnection& c) {
  if (!c.open_) return;
  if (c.send_bytes_ != 0) {
    c.close_wanted_ = true;  // the kernel may still read the output
    return;
  }
  // A receive still queued here names the socket by its number. Closed first, the number could
  // go to the next socket accepted before the kernel takes the receive, which would then read
  // that socket's first bytes for a connection that is gone: the kernel takes the queue first.
  if (c.receiving() && c.receive_batch_ == ring_->batch()) ring_->Submit();
  c.Release();
  CancelReceive(c);
  GiveHeld(c);
  // A close that finds unread input resets the connection and drops what is held back; the
  // shutdown sends it first.
  if (c.held_back_ && !c.write_shut_) shutdown(c.socket_.get(), SHUT_WR);
  c.socket_.reset();
  FreeSlot(c);
}

void UringReactor::FreeSlot(UringConnection& c) {
  GiveHeld(c);
  c.open_ = false;
  free_slots_.push_back(c.slot_);  // never beyond the room reserved for its chunk
  OnConnectionClosed();
}

void UringReactor::RearmStarved() {
  if (starved_.empty() || buffers_->out() >= buffers_->count()) return;
  for (uint64_t token : starved_) {
    UringConnection* c = SlotOf(token);
    if (c == nullptr || c->receive_ != UringConnection::Receive::kStarved) continue;
    c->receive_ = UringConnection::Receive::kNone;
    Drive(*c);
  }
  starved_.clear();
}

void UringReactor::AbortHeld(HeldEntry& entry) {
  UringConnection& c = OwnerOf(entry);
  if (c.send_bytes_ == 0) {
    Close(c);
    return;
  }
  // Answers waiting for a client that does not read: the send would wait for ever. The shutdown
  // ends it (it completes with EPIPE, and the output must outlive it), and the descriptor number
  // is given back now, which is what room is made for; the kernel keeps the socket until then.
  held().Remove(c);
  c.close_wanted_ = true;
  DiscardUnsentOnClose(c.socket_.get());
  shutdown(c.socket_.get(), SHUT_RDWR);
  if (c.linked_close_) return;  // the kernel's close owns the descriptor
  // What is queued here names the socket by its number: the kernel takes the queue first.
  ring_->Submit();
  c.socket_.reset();
}

// The provided buffers' pages too, when no buffer is out and no completion carrying one waits:
// with deferred task running the kernel fills a buffer only inside this thread's waits.
void UringReactor::ReleaseSpareMemory() {
  ServingReactor::ReleaseSpareMemory();
  if (task_running_ == UringTaskRunning::kDeferred && buffers_->out() == 0 &&
      io_uring_cq_ready(ring_->raw()) == 0 && !ring_->overflowed()) {
    buffers_->DiscardContents();
  }
}

template <typename Visit>
void UringReactor::ForEachOpen(Visit visit) {
  for (std::unique_ptr<UringConnection[]>& chunk : chunks_) {
    for (size_t i = 0; i < kChunkSlots; ++i) {
      if (chunk[i].open_) visit(chunk[i]);
    }
  }
}

void UringReactor::StopConnections() {
  ForEachOpen([this](UringConnection& c) {
    if (c.linked_close_ || c.closed()) return;
    c.OnStop();
    Drive(c);
  });
}

// The accept is cancelled and what it still delivers is closed: nobody counted those sockets.
void UringReactor::CloseAccepted() {
  CancelListener();
  for (int round = 0; polled_fd_ >= 0 && round < kAcceptEndRounds; ++round) {
    if (ring_->SubmitAndWait(kAcceptEndWaitMs) != 0) break;
    ring_->ForEachCompletion([this](const io_uring_cqe& cqe) {
      const Op op = static_cast<Op>(OpOf(cqe.user_data));
      if (op != Op::kAccept && op != Op::kListen) return;
      if (op == Op::kAccept && cqe.res >= 0) close(cqe.res);
      if (cqe.flags & IORING_CQE_F_MORE) return;
      if (op == Op::kAccept && accepts_out_ > 0) --accepts_out_;
      if (op == Op::kListen || accepts_out_ == 0) polled_fd_ = -1;
    });
  }
  listener_held_.store(false, std::memory_order_release);
  for (size_t i = accepted_next_; i < accepted_.size(); ++i) close(accepted_[i]);
  accepted_.clear();
  accepted_next_ = 0;
}

void UringReactor::CloseAll() {
  CloseAccepted();
  {
    std::lock_guard lock(inbox_mutex_);
    for (int fd : inbox_) {
      close(fd);
      OnConnectionClosed();
    }
    inbox_.clear();
  }
  ForEachOpen([this](UringConnection& c) {
    c.Release();
    if (c.linked_close_) {
      c.socket_.release();  // the linked close owns it
    } else {
      c.socket_.reset();
    }
    GiveHeld(c);
    c.open_ = false;
    OnConnectionClosed();
  });
}

}  // namespace kv::http
