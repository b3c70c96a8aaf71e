#include "pkg/http/engine/acceptor.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/http/core/engine_trace.h"
#include "pkg/http/core/held_connections.h"
#include "pkg/http/engine/serving_reactor.h"
#include "pkg/http/wire/date_clock.h"
#include "pkg/http/wire/service_unavailable.h"

namespace kv::http {
namespace {

// A reactor keeps what it accepts unless it holds more than this many connections beyond a peer.
constexpr size_t kBalanceSlack = 2;
// How often Run looks at a listener that may have been closed without a shutdown, and reports
// notices.
constexpr int kListenerCheckMs = 1000;
// The longest pause of accepting, and the one while peers close connections to make room.
constexpr int kPauseMs = 1000;
constexpr int kShortPauseMs = 50;
// How long a stop waits for room to take what is queued when descriptors are out, and how often
// it looks again meanwhile.
constexpr int kStopRoomMs = 2000;
constexpr int kStopRoomStepMs = 2;
// The most a refused connection answered at once has read and dropped before it closes.
constexpr size_t kRefusedDrainBytes = 65536;
// How long the end of accepting waits for the reactors to let go of the listener.
constexpr int kLetGoMs = 500;

// A time-out, or the process or system out of descriptors or memory: accepting resumes a second
// later at the latest, once other connections had the chance to close.
bool IsPausingAcceptFailure(int error) {
  switch (error) {
    case ETIMEDOUT:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

int64_t MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

bool IsPassingAcceptFailure(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

Acceptor::Acceptor(int listen_fd, size_t max_connections, std::atomic<size_t>& open_connections,
                   const std::vector<std::unique_ptr<ServingReactor>>& reactors, EngineNotices& notices,
                   EngineNoticeSink sink)
    : listen_fd_(listen_fd),
      max_connections_(max_connections),
      open_connections_(open_connections),
      reactors_(reactors),
      notices_(notices),
      sink_(std::move(sink)),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  for (std::atomic<int>& spare : spares_) {
    spare.store(eventfd(0, EFD_CLOEXEC), std::memory_order_relaxed);
  }
  notices_.SetPrompt(wake_.get());
}

Acceptor::~Acceptor() {
  notices_.SetPrompt(-1);
  for (std::atomic<int>& spare : spares_) {
    int fd = spare.load(std::memory_order_acquire);
    if (fd >= 0) close(fd);
  }
}

Error Acceptor::Run() {
  if (!wake_.valid()) return ErrnoError("eventfd", errno);
  int flags = fcntl(listen_fd_, F_GETFL);
  if (flags < 0) return flags == -1 && errno == EBADF ? Error() : ErrnoError("fcntl", errno);
  if (fcntl(listen_fd_, F_SETFL, flags | O_NONBLOCK) != 0) return ErrnoError("fcntl", errno);
  Error error;
  {
    std::lock_guard lock(mutex_);
    error = WatchAll();
  }
  while (error.ok()) {
    // Asking for no events still reports the hang-up of a shut-down listener, and leaves the
    // connections' wake-ups to the reactors.
    pollfd watched[2] = {{listen_fd_, 0, 0}, {wake_.get(), POLLIN, 0}};
    int ready = poll(watched, 2, kListenerCheckMs);
    const int poll_error = ready < 0 ? errno : 0;  // before the looks below, which set errno
    ReportNotices();
    RestoreReserve();
    GiveBackAfterFlood();
    LearnBudgetAgain();
    if (ready < 0) {
      if (poll_error != EINTR) error = ErrnoError("poll", poll_error);
      continue;
    }
    if (watched[0].revents & (POLLHUP | POLLNVAL)) break;
    if (!(watched[1].revents & POLLIN)) continue;
    DrainWake();
    std::unique_lock lock(mutex_);
    if (ending_ == Ending::kFinished) {
      error = failure_;
      break;
    }
    if (ending_ != Ending::kPaused) continue;
    int pause_ms = pause_ms_;
    lock.unlock();
    WaitForRoom(pause_ms);
    lock.lock();
    ending_ = Ending::kNone;
    error = WatchAll();
  }
  Finish();
  ReportNotices();
  return error;
}

// A pause lasts `pause_ms`, or until a reactor has closed connections to make room.
void Acceptor::WaitForRoom(int pause_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(pause_ms);
  for (;;) {
    if (room_made_.exchange(false, std::memory_order_acq_rel)) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd wake{wake_.get(), POLLIN, 0};
    if (poll(&wake, 1, static_cast<int>(left.count()) + 1) == 1) DrainWake();
    ReportNotices();
  }
}

void Acceptor::DrainWake() {
  uint64_t count = 0;
  ssize_t got = read(wake_.get(), &count, sizeof count);
  (void)got;  // a non-blocking eventfd read only fails when nothing was written
}

// The sink logs; a record that cannot be made for want of memory is lost, never the process.
void Acceptor::ReportNotices() {
  // Memory that a flood left in the reactors' pools is given back to the allocator, so that
  // serving can go on once the flood ends, whichever reactor the next connection lands on.
  if (notices_.allocation_failures_pending()) {
    for (const std::unique_ptr<ServingReactor>& reactor : reactors_) reactor->AskToReleaseSpareBlocks();
  }
  try {
    notices_.Report(sink_, MonotonicMs());
  } catch (const std::bad_alloc&) {
  }
}

bool Acceptor::AcceptBatch(ServingReactor& self) {
  bool drained = false;
  // Paired with Finish: either Finish sees this reactor inside, or this reactor sees the end.
  accepting_.fetch_add(1, std::memory_order_seq_cst);
  if (!finished_.load(std::memory_order_seq_cst)) {
    try {
      drained = AcceptQueued(self);
    } catch (const std::bad_alloc&) {
      notices_.AllocationFailed();
    }
  }
  accepting_.fetch_sub(1, std::memory_order_seq_cst);
  return drained;
}

void Acceptor::TakeAccepted(ServingReactor& self, UniqueFd socket) {
  TraceInstant("accept");
  try {
    Place(std::move(socket), &self);
  } catch (const std::bad_alloc&) {
    notices_.AllocationFailed();  // the socket closed with the unwinding
  }
}

void Acceptor::MakeRoomAsked(ServingReactor& self, size_t count) {
  if (MakeRoom(&self, count) == Room::kMade) OnRoomMade(self);
}

void Acceptor::OnRoomMade(ServingReactor& self) {
  AcceptBatch(self);
  room_made_.store(true, std::memory_order_release);
  uint64_t one = 1;
  ssize_t written = write(wake_.get(), &one, sizeof one);
  (void)written;  // an eventfd write of 1 cannot fail short of overflow
}

bool Acceptor::AcceptQueued(ServingReactor& self) {
  for (size_t i = 0; i < kAcceptBatch; ++i) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      TraceInstant("accept");
      Place(UniqueFd(fd), &self);
      continue;
    }
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) return true;
    if (IsPassingAcceptFailure(error)) continue;
    if (error == EMFILE || error == ENFILE) {
      // accept4 takes a descriptor before it looks at the queue: out of descriptors, an empty
      // queue says EMFILE too, and must neither reclaim nor pause.
      size_t queued = QueuedConnections();
      if (queued == 0) return false;
      Room room = MakeRoom(&self, queued);
      if (OnDescriptorsOut(self, room)) continue;
      if (room == Room::kAsked) {
        // Peers are closing connections and will accept themselves; this reactor stops only
        // until they have.
        Notify(Ending::kPaused, Error(), kShortPauseMs);
        return false;
      }
    }
    OnFailure(error);
    return false;
  }
  return false;
}

// Out of descriptors with a connection queued, after MakeRoom: true when the next accept may
// succeed.
bool Acceptor::OnDescriptorsOut(ServingReactor& self, Room room) {
  if (room == Room::kMade) return true;
  if (room == Room::kAsked) return SpendSpare();  // peers free descriptors for the next ones
  // Nothing can be reclaimed: the reserve lets the queued connection have its 503.
  if (!SpendSpare()) return false;
  int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) {
    TraceInstant("accept");
    RefuseLingering(UniqueFd(fd), &self);
  }
  ReplenishSpares();
  return fd >= 0;
}

size_t Acceptor::Stop(bool shut_down) {
  Finish();
  size_t taken = 0;
  // Non-blocking whether or not Run got that far: the queue is drained until it is empty.
  int flags = fcntl(listen_fd_, F_GETFL);
  if (flags >= 0) fcntl(listen_fd_, F_SETFL, flags | O_NONBLOCK);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopRoomMs);
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      TraceInstant("accept");
      Place(UniqueFd(fd), nullptr);
      ++taken;
      continue;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) break;
    if (IsPassingAcceptFailure(error)) continue;
    if ((error == EMFILE || error == ENFILE) && RoomForStop(give_up)) continue;
    break;
  }
  // The listening socket stops listening: what connects from now on is refused, and Run sees the
  // hang-up. Its descriptor stays its owner's to close. A socket that others hold too keeps
  // listening for them: Run ends by the wake-up below alone.
  if (shut_down) shutdown(listen_fd_, SHUT_RDWR);
  shut_.store(true, std::memory_order_release);
  std::lock_guard lock(mutex_);
  ending_ = Ending::kFinished;
  failure_ = Error();
  uint64_t one = 1;
  ssize_t written = write(wake_.get(), &one, sizeof one);
  (void)written;  // an eventfd write of 1 cannot fail short of overflow
  return taken;
}

// Out of descriptors while the stop drains the queue, with connections still queued: the
// reserve takes the next one, else the reactors are asked to make room (the idle connections
// close with the stop anyway) and the stop looks again a moment later. False once the queue is
// empty or the wait for room is over.
bool Acceptor::RoomForStop(std::chrono::steady_clock::time_point give_up) {
  const size_t queued = QueuedConnections();
  if (queued == 0) return false;
  if (SpendSpare()) return true;
  if (std::chrono::steady_clock::now() >= give_up) return false;
  MakeRoom(nullptr, queued);
  std::this_thread::sleep_for(std::chrono::milliseconds(kStopRoomStepMs));
  return true;
}

// `self` is the reactor that accepted, or null when the stopping thread did.
void Acceptor::Place(UniqueFd socket, ServingReactor* self) {
  int fd = socket.get();
  ReplenishSpares();
  // Near the memory budget a held connection of this reactor's makes room for the newcomer at
  // once, or the newcomer is refused (a peer asked to close one makes room for the next): a
  // server killed for its memory serves nobody. With no connection open, refusing frees nothing:
  // what is in use then is not connections' (the mapped size that an address-space limit
  // measures stays near its peak after a flood, its free memory kept for reuse), so the newcomer
  // is served, and a failed allocation costs it alone.
  if (MemoryShort() && open_connections_.load(std::memory_order_relaxed) != 0 &&
      (self == nullptr || MakeRoom(self, 1) != Room::kMade)) {
    Refuse(fd, self);
    return;
  }
  // Counting first keeps the cap exact while several reactors accept at once.
  if (!CountConnection() && (self == nullptr || MakeRoom(self, 1) != Room::kMade || !CountConnection())) {
    RefuseLingering(std::move(socket), self);
    return;
  }
  ServingReactor& owner = self != nullptr ? Choose(*self) : Lightest();
  owner.CountConnection();
  if (!owner.Adopt(socket, &owner == self)) {  // no slot for it
    owner.OnConnectionClosed();
    Refuse(fd, self);
  }
}

// A newcomer that cannot be served gets the fixed 503 and lingers on the accepting reactor, so
// that what its client sent is read and the answer is not lost to a reset. It counts beyond the
// cap until it closes (the client's end, or the linger time), and is reclaimed like any lingering
// connection. Without a slot for it, or on the stopping thread, the answer is written at once.
void Acceptor::RefuseLingering(UniqueFd socket, ServingReactor* self) {
  if (self != nullptr) {
    open_connections_.fetch_add(1, std::memory_order_acq_rel);
    self->CountConnection();
    if (self->AdoptRefused(socket)) return;
    self->OnConnectionClosed();
  }
  Refuse(socket.get(), self);
}

void Acceptor::Refuse(int fd, ServingReactor* self) {
  char date[kHttpDateSize];
  if (self != nullptr) {
    std::memcpy(date, self->date().data(), sizeof date);
  } else {
    CopyHttpDate(date);
  }
  // An answer like any other: one "request" event, though no request of it was read.
  const int64_t start_ns = trace::Enabled() ? trace::NowNanos() : 0;
  SendServiceUnavailable(fd, std::string_view(date, sizeof date), Unavailable::kConcurrencyLimit);
  if (start_ns != 0) {
    char answer[kServiceUnavailableMaxSize];
    const size_t size = ComposeServiceUnavailable(answer, std::string_view(date, sizeof date),
                                                  Unavailable::kConcurrencyLimit);
    TraceRequest(start_ns, RequestHead{}, 503, 0, size);
  }
  // What the client sent already is read before the close, which would otherwise reset the
  // connection and could cost the client the answer; the end of stream follows the answer.
  shutdown(fd, SHUT_WR);
  char scratch[4096];
  for (size_t drained = 0; drained < kRefusedDrainBytes;) {
    ssize_t got = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (got <= 0) break;
    drained += static_cast<size_t>(got);
  }
}

bool Acceptor::CountConnection() {
  if (open_connections_.fetch_add(1, std::memory_order_acq_rel) < max_connections_) return true;
  open_connections_.fetch_sub(1, std::memory_order_release);
  return false;
}

// The order of reclamation. A head is the worst thing to hold once it has been in progress for
// a moment; a connection accepted just now whose request is still on its way is taken last.
// Answers that have waited a moment for a client that does not read come before idle
// connections; answers on their way now are never taken.
struct ReclaimPass {
  Standing standing;
  int64_t min_wait_us;
};
constexpr int64_t kHeadGraceUs = 1000000;
constexpr int64_t kUnreadGraceUs = 1000000;
constexpr ReclaimPass kReclaimPasses[] = {{Standing::kHead, kHeadGraceUs},
                                          {Standing::kLingering, 0},
                                          {Standing::kUnread, kUnreadGraceUs},
                                          {Standing::kIdle, 0},
                                          {Standing::kBody, 0},
                                          {Standing::kHead, 0}};

// When the oldest of `standing` on `reactor` began waiting, if that was at `not_after_us` or
// before; HeldConnections::kNone otherwise.
int64_t OldestEligible(const ServingReactor& reactor, Standing standing, int64_t not_after_us) {
  if (reactor.held().count(standing) == 0) return HeldConnections::kNone;
  int64_t oldest = reactor.held().oldest_us(standing);
  return oldest <= not_after_us ? oldest : HeldConnections::kNone;
}

// Closes up to `wanted` held connections, worst standing first and the longest waiting first
// across reactors: this reactor's own at once while they are older than every peer's oldest,
// else the one peer holding the oldest is asked for one. A peer still busy with an earlier
// request counts as asked. `self` is null on the stopping thread, for which every reactor is a
// peer.
Acceptor::Room Acceptor::MakeRoom(ServingReactor* self, size_t wanted) {
  wanted = std::clamp<size_t>(wanted, 1, kAcceptBatch);
  if (self != nullptr) self->CatchUp();
  for (const ReclaimPass& pass : kReclaimPasses) {
    const Standing standing = pass.standing;
    const int64_t not_after =
        pass.min_wait_us == 0 ? HeldConnections::kNone : HeldClockMicros() - pass.min_wait_us;
    ServingReactor* oldest_peer = nullptr;
    int64_t peers_oldest = HeldConnections::kNone;
    bool pending = false;
    for (const std::unique_ptr<ServingReactor>& peer : reactors_) {
      if (peer.get() == self) continue;
      pending = pending || peer->reclaim_pending(standing);
      int64_t oldest = OldestEligible(*peer, standing, not_after);
      if (oldest < peers_oldest) {
        peers_oldest = oldest;
        oldest_peer = peer.get();
      }
    }
    size_t closed = 0;
    while (self != nullptr && closed < wanted) {
      int64_t own = OldestEligible(*self, standing, not_after);
      if (own == HeldConnections::kNone || own > peers_oldest) break;
      if (self->Reclaim(standing, 1, not_after) == 0) break;
      ++closed;
    }
    // The peer holding the oldest is asked, unless it is still busy with an earlier request.
    if (closed < wanted && oldest_peer != nullptr && !oldest_peer->reclaim_pending(standing)) {
      oldest_peer->AskToReclaim(standing, 1);
      pending = true;
    }
    if (closed != 0) return Room::kMade;
    if (pending || oldest_peer != nullptr) return Room::kAsked;
  }
  return Room::kNone;
}

bool Acceptor::MemoryShort() {
  const int64_t now = MonotonicMs();
  int64_t sampled = memory_sampled_ms_.load(std::memory_order_relaxed);
  if (now != sampled && memory_sampled_ms_.compare_exchange_strong(sampled, now, std::memory_order_relaxed)) {
    std::lock_guard lock(budget_mutex_);
    memory_short_.store(budget_.Near(budget_.Used()), std::memory_order_relaxed);
  }
  return memory_short_.load(std::memory_order_relaxed);
}

// Serving thread: the cgroup's limit as it is now, once a second, since that is the limit an
// administrator sets anew on a running service (systemctl set-property ... MemoryMax=). The
// process's own limits are its unit's, fixed at start. Discovering opens a few small files; what
// it found replaces the budget only when the limit or its origin changed.
void Acceptor::LearnBudgetAgain() {
  const auto now = std::chrono::steady_clock::now();
  if (now - budget_learnt_ < std::chrono::seconds(1)) return;
  budget_learnt_ = now;
  try {
    MemoryBudget fresh = MemoryBudget::Discover();
    std::lock_guard lock(budget_mutex_);
    const bool cgroup =
        fresh.source() == MemoryBudget::Source::kCgroup || budget_.source() == MemoryBudget::Source::kCgroup;
    if (cgroup && (fresh.limit() != budget_.limit() || fresh.origin() != budget_.origin())) {
      budget_ = std::move(fresh);
    }
  } catch (const std::bad_alloc&) {
    // Out of memory for a few paths: the budget known so far holds until the next look.
  }
}

// Serving thread, at each look (a second at most apart): after a flood of connections, what the
// reactors' pools kept for it goes back, and at the next look the allocator trims its free memory.
void Acceptor::GiveBackAfterFlood() {
  constexpr size_t kFlood = 256;
  const size_t open = open_connections_.load(std::memory_order_relaxed);
  if (trim_due_) {
    malloc_trim(0);
    trim_due_ = false;
    flood_peak_ = open;
    return;
  }
  flood_peak_ = std::max(flood_peak_, open);
  if (flood_peak_ < kFlood || open * 4 > flood_peak_) return;
  for (const std::unique_ptr<ServingReactor>& reactor : reactors_) reactor->AskToReleaseSpareBlocks();
  trim_due_ = true;
}

// Two choices, the second rotating: cheap, and it evens out a burst of long-lived connections
// that one reactor happened to accept.
ServingReactor& Acceptor::Choose(ServingReactor& self) {
  if (reactors_.size() == 1) return self;
  ServingReactor& peer = *reactors_[self.NextPeerTurn() % reactors_.size()];
  return self.connections() > peer.connections() + kBalanceSlack ? peer : self;
}

ServingReactor& Acceptor::Lightest() {
  ServingReactor* lightest = reactors_.front().get();
  for (const std::unique_ptr<ServingReactor>& reactor : reactors_) {
    if (reactor->connections() < lightest->connections()) lightest = reactor.get();
  }
  return *lightest;
}

// The listen queue's length: for a listening socket TCP_INFO reports it as tcpi_unacked.
size_t Acceptor::QueuedConnections() const {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(listen_fd_, IPPROTO_TCP, TCP_INFO, &info, &size) == 0) return info.tcpi_unacked;
  pollfd listener{listen_fd_, POLLIN, 0};
  return poll(&listener, 1, 0) == 1 && (listener.revents & POLLIN) != 0 ? 1 : 0;
}

// A blocked accept holds a descriptor before the connection arrives; one kept in reserve plays
// that part, so the connection that finds the table full is still taken.
bool Acceptor::SpendSpare() {
  for (std::atomic<int>& spare : spares_) {
    // Ordered: the reserve may have been made on another reactor's thread, and its creation must
    // come before this close (the kernel's descriptor table orders nothing for the program); and
    // the slot is spent before the flag is raised (ReplenishSpares).
    int fd = spare.exchange(-1, std::memory_order_seq_cst);
    if (fd >= 0) {
      reserve_short_.store(true, std::memory_order_seq_cst);
      close(fd);
      return true;
    }
  }
  return false;
}

// The flag is lowered before the slots are looked at, and a slot is spent before the flag is
// raised (all in one order), so a slot spent meanwhile leaves the flag raised.
void Acceptor::ReplenishSpares() {
  reserve_short_.store(false, std::memory_order_seq_cst);
  for (std::atomic<int>& spare : spares_) {
    if (spare.load(std::memory_order_seq_cst) >= 0) continue;
    int fd = eventfd(0, EFD_CLOEXEC);
    if (fd < 0) {
      reserve_short_.store(true, std::memory_order_seq_cst);
      return;
    }
    int expected = -1;
    if (!spare.compare_exchange_strong(expected, fd, std::memory_order_seq_cst, std::memory_order_seq_cst)) {
      close(fd);
    }
  }
}

void Acceptor::OnFailure(int error) {
  if (IsPausingAcceptFailure(error)) {
    Notify(Ending::kPaused, Error());
  } else if (error == EBADF || error == EINVAL) {
    Notify(Ending::kFinished, Error());  // the listener was closed or shut down
  } else {
    Notify(Ending::kFinished, ErrnoError("accept", error));
  }
}

void Acceptor::Notify(Ending ending, Error error, int pause_ms) {
  std::lock_guard lock(mutex_);
  if (ending_ != Ending::kNone || finished_.load(std::memory_order_relaxed)) return;
  ending_ = ending;
  failure_ = std::move(error);
  pause_ms_ = pause_ms;
  // Only room made from now on ends the pause early.
  room_made_.store(false, std::memory_order_relaxed);
  UnwatchAll();
  uint64_t one = 1;
  ssize_t written = write(wake_.get(), &one, sizeof one);
  (void)written;  // an eventfd write of 1 cannot fail short of overflow
}

Error Acceptor::WatchAll() {
  // After Finish nothing watches the listener again (a paused Run resumes into this).
  if (finished_.load(std::memory_order_seq_cst)) return Error();
  for (const std::unique_ptr<ServingReactor>& reactor : reactors_) {
    if (Error error = reactor->WatchListener(listen_fd_, this); !error.ok()) return error;
  }
  return Error();
}

void Acceptor::UnwatchAll() {
  for (const std::unique_ptr<ServingReactor>& reactor : reactors_) reactor->UnwatchListener(listen_fd_);
}

void Acceptor::Finish() {
  finished_.store(true, std::memory_order_seq_cst);
  {
    std::lock_guard lock(mutex_);
    UnwatchAll();
  }
  while (accepting_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  // Until every event source has let go of the listener, closing it would not release its port.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLetGoMs);
  for (const std::unique_ptr<ServingReactor>& reactor : reactors_) {
    while (reactor->HoldsListener() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

}  // namespace kv::http
