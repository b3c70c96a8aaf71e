#include "pkg/http/acceptor.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/http/connection.h"
#include "pkg/http/connection_table.h"
#include "pkg/http/date_clock.h"
#include "pkg/http/engine_trace.h"
#include "pkg/http/reactor.h"

namespace kv::http {
namespace {

// Enough to drain a burst in one wake-up, little enough that the reactor's own connections
// wait for at most this many fresh ones.
constexpr int kAcceptBatch = 16;
// A reactor keeps what it accepts unless it holds more than this many connections beyond a peer.
constexpr size_t kBalanceSlack = 2;
// How often Run looks at a listener that may have been closed without a shutdown.
constexpr int kListenerCheckMs = 1000;

constexpr std::string_view kOverloadBody =
    "The connection cannot be served because the concurrency limit was exceeded\n";

// Failures of one accept that say nothing about the listener: a client that reset its connection
// before it was accepted, a signal, network errors passed on from the new socket.
bool IsPassingAcceptFailure(int error) {
  switch (error) {
    case EINTR: case ECONNABORTED: case EPROTO: case EPERM: case ENETDOWN: case ENOPROTOOPT:
    case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// A time-out, or the process or system out of descriptors or memory: accepting resumes a second
// later, once other connections had the chance to close.
bool IsPausingAcceptFailure(int error) {
  switch (error) {
    case ETIMEDOUT: case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
      return true;
    default:
      return false;
  }
}

void AnswerOverloaded(int fd) {
  std::string answer = "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nDate: ";
  answer += CurrentHttpDate();
  answer += "\r\nContent-Type: text/plain\r\nContent-Length: ";
  answer += std::to_string(kOverloadBody.size());
  answer += "\r\n\r\n";
  answer += kOverloadBody;
  // A fresh socket's send buffer always takes this much; a failure leaves nothing to do.
  ssize_t sent = send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)sent;
}

}  // namespace

Acceptor::Acceptor(int listen_fd, size_t max_connections, ConnectionTable& table,
                   std::atomic<size_t>& open_connections,
                   const std::vector<std::unique_ptr<Reactor>>& reactors)
    : listen_fd_(listen_fd),
      max_connections_(max_connections),
      table_(table),
      open_connections_(open_connections),
      reactors_(reactors),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  spare_.store(eventfd(0, EFD_CLOEXEC), std::memory_order_relaxed);
}

Acceptor::~Acceptor() {
  int spare = spare_.load(std::memory_order_relaxed);
  if (spare >= 0) close(spare);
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
    if (poll(watched, 2, kListenerCheckMs) < 0) {
      if (errno != EINTR) error = ErrnoError("poll", errno);
      continue;
    }
    if (watched[0].revents & (POLLHUP | POLLNVAL)) break;
    if (!(watched[1].revents & POLLIN)) continue;
    uint64_t count = 0;
    ssize_t got = read(wake_.get(), &count, sizeof count);
    (void)got;  // a non-blocking eventfd read only fails when nothing was written
    std::unique_lock lock(mutex_);
    if (ending_ == Ending::kFinished) {
      error = failure_;
      break;
    }
    if (ending_ != Ending::kPaused) continue;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    lock.lock();
    ending_ = Ending::kNone;
    error = WatchAll();
  }
  Finish();
  return error;
}

void Acceptor::AcceptBatch(Reactor& self) {
  // Paired with Finish: either Finish sees this reactor inside, or this reactor sees the end.
  accepting_.fetch_add(1, std::memory_order_seq_cst);
  if (!finished_.load(std::memory_order_seq_cst)) AcceptQueued(self);
  accepting_.fetch_sub(1, std::memory_order_seq_cst);
}

void Acceptor::AcceptQueued(Reactor& self) {
  for (int i = 0; i < kAcceptBatch; ++i) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      TraceInstant("accept");
      Place(UniqueFd(fd), &self);
      continue;
    }
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) return;
    if (IsPassingAcceptFailure(error)) continue;
    if (error == EMFILE || error == ENFILE) {
      // accept4 takes a descriptor before it looks at the queue: out of descriptors, an empty
      // queue says EMFILE too, and must neither spend the reserve nor pause.
      if (!ConnectionQueued()) return;
      if (SpendSpare()) continue;
    }
    OnFailure(error);
    return;
  }
}

size_t Acceptor::Stop() {
  Finish();
  size_t taken = 0;
  // Non-blocking whether or not Run got that far: the queue is drained until it is empty.
  int flags = fcntl(listen_fd_, F_GETFL);
  if (flags >= 0) fcntl(listen_fd_, F_SETFL, flags | O_NONBLOCK);
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      Place(UniqueFd(fd), nullptr);
      ++taken;
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || !IsPassingAcceptFailure(errno)) break;
  }
  // The listening socket stops listening: what connects from now on is refused, and Run sees the
  // hang-up. Its descriptor stays its owner's to close.
  shutdown(listen_fd_, SHUT_RDWR);
  std::lock_guard lock(mutex_);
  ending_ = Ending::kFinished;
  failure_ = Error();
  uint64_t one = 1;
  ssize_t written = write(wake_.get(), &one, sizeof one);
  (void)written;  // an eventfd write of 1 cannot fail short of overflow
  return taken;
}

// `self` is the reactor that accepted, or null when the stopping thread did.
void Acceptor::Place(UniqueFd socket, Reactor* self) {
  int fd = socket.get();
  if (spare_.load(std::memory_order_relaxed) < 0) ReplenishSpare();
  // Counting first keeps the cap exact while several reactors accept at once.
  if (open_connections_.fetch_add(1, std::memory_order_acq_rel) >= max_connections_) {
    open_connections_.fetch_sub(1, std::memory_order_release);
    AnswerOverloaded(fd);
    return;
  }
  Connection* connection = table_.Get(fd);
  if (connection == nullptr) {
    open_connections_.fetch_sub(1, std::memory_order_release);
    AnswerOverloaded(fd);
    return;
  }
  Reactor& owner = self != nullptr ? Choose(*self) : Lightest();
  owner.CountConnection();
  connection->Open(std::move(socket), &owner);
  if (&owner == self) {
    self->ServeAccepted(*connection, fd);
    return;
  }
  // The peer has never seen this socket, so closing it here races with nothing.
  if (!owner.Watch(fd).ok()) connection->Abort();
}

// Two choices, the second rotating: cheap, and it evens out a burst of long-lived connections
// that one reactor happened to accept.
Reactor& Acceptor::Choose(Reactor& self) {
  if (reactors_.size() == 1) return self;
  Reactor& peer = *reactors_[self.NextPeerTurn() % reactors_.size()];
  return self.connections() > peer.connections() + kBalanceSlack ? peer : self;
}

Reactor& Acceptor::Lightest() {
  Reactor* lightest = reactors_.front().get();
  for (const std::unique_ptr<Reactor>& reactor : reactors_) {
    if (reactor->connections() < lightest->connections()) lightest = reactor.get();
  }
  return *lightest;
}

bool Acceptor::ConnectionQueued() const {
  pollfd listener{listen_fd_, POLLIN, 0};
  return poll(&listener, 1, 0) == 1 && (listener.revents & POLLIN) != 0;
}

// A blocked accept holds a descriptor before the connection arrives; this one, kept in reserve,
// plays that part, so the connection that finds the table full is still served.
bool Acceptor::SpendSpare() {
  int spare = spare_.exchange(-1, std::memory_order_relaxed);
  if (spare < 0) return false;
  close(spare);
  return true;
}

void Acceptor::ReplenishSpare() {
  int fd = eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return;
  int expected = -1;
  if (!spare_.compare_exchange_strong(expected, fd, std::memory_order_relaxed)) close(fd);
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

void Acceptor::Notify(Ending ending, Error error) {
  std::lock_guard lock(mutex_);
  if (ending_ != Ending::kNone || finished_.load(std::memory_order_relaxed)) return;
  ending_ = ending;
  failure_ = std::move(error);
  UnwatchAll();
  uint64_t one = 1;
  ssize_t written = write(wake_.get(), &one, sizeof one);
  (void)written;  // an eventfd write of 1 cannot fail short of overflow
}

Error Acceptor::WatchAll() {
  // After Finish nothing watches the listener again (a paused Run resumes into this).
  if (finished_.load(std::memory_order_seq_cst)) return Error();
  for (const std::unique_ptr<Reactor>& reactor : reactors_) {
    if (Error error = reactor->WatchListener(listen_fd_, this); !error.ok()) return error;
  }
  return Error();
}

void Acceptor::UnwatchAll() {
  for (const std::unique_ptr<Reactor>& reactor : reactors_) reactor->UnwatchListener(listen_fd_);
}

void Acceptor::Finish() {
  finished_.store(true, std::memory_order_seq_cst);
  {
    std::lock_guard lock(mutex_);
    UnwatchAll();
  }
  while (accepting_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

}  // namespace kv::http
