/*
 * Runs an event loop on its own thread over an epoll set of connection sockets, a listener and an
 * eventfd. Each event carries a token: two reserved values stand for the eventfd and the listener,
 * any other is a descriptor that Loop looks up in the connection table. To stop connections or end
 * the loop, a caller sets an atomic flag and signals the eventfd, and OnWake acts on the flag in
 * the loop's thread. Start has to come before Watch and WatchListener, which need its epoll set.
 */
#include "pkg/http/reactor.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "pkg/base/thread_name.h"
#include "pkg/http/acceptor.h"
#include "pkg/http/connection.h"
#include "pkg/http/connection_table.h"

namespace kv::http {
namespace {

// Descriptors are non-negative ints, so tokens at the top of the 64-bit range cannot collide with
// one.
constexpr uint64_t kWakeToken = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kListenToken = kWakeToken - 1;
constexpr int kMaxEvents = 256;

Error AddEventFd(int epoll_fd, UniqueFd& fd, uint64_t token) {
  fd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd.valid()) return ErrnoError("eventfd", errno);
  epoll_event event{};
  // Level-triggered: the eventfd stays readable until OnWake reads it.
  event.events = EPOLLIN;
  event.data.u64 = token;
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd.get(), &event) != 0) return ErrnoError("epoll_ctl", errno);
  return Error();
}

void Signal(const UniqueFd& fd) {
  uint64_t one = 1;
  ssize_t written = write(fd.get(), &one, sizeof one);
  (void)written;  // an eventfd write of 1 cannot fail short of overflow
}

}  // namespace

Reactor::Reactor(const Router& router, ConnectionTable& table,
                 std::atomic<size_t>& open_connections)
    : router_(router), table_(table), open_connections_(open_connections) {
  // A lowered routing path never outgrows the input block.
  exchange_.routing_scratch.reserve(BufferPool::kBlockSize);
}

Reactor::~Reactor() {
  if (thread_.joinable()) {
    // Set before the signal, so that the wake-up it causes finds the flag.
    ending_.store(true, std::memory_order_release);
    Signal(wake_);
    thread_.join();
  }
}

Error Reactor::Start() {
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) return ErrnoError("epoll_create1", errno);
  if (Error error = AddEventFd(epoll_.get(), wake_, kWakeToken); !error.ok()) return error;
  // Numbered so that thread lists, CPU profiles and traces tell the reactors apart.
  static std::atomic<int> started{0};
  const int number = started.fetch_add(1, std::memory_order_relaxed);
  try {
    thread_ = std::thread([this, number] {
      NameCurrentThread("reactor-" + std::to_string(number));
      Loop();
    });
  } catch (const std::system_error& failure) {
    return Error::Failure(std::string("reactor thread: ") + failure.what());
  }
  return Error();
}

Error Reactor::Watch(int fd) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.u64 = static_cast<uint64_t>(fd);
  // A blocked write of a connection served straight from its accept may have added it already.
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0 && errno != EEXIST) {
    return ErrnoError("epoll_ctl", errno);
  }
  return Error();
}

Error Reactor::WatchListener(int listen_fd, Acceptor* acceptor) {
  // Stored before the listener is added, because the loop may get its first event, and load this
  // pointer, before epoll_ctl has returned here.
  acceptor_.store(acceptor, std::memory_order_release);
  epoll_event event{};
  // Level-triggered: a reactor that stops after a batch finds the rest on its next wait.
  event.events = EPOLLIN | EPOLLEXCLUSIVE;
  event.data.u64 = kListenToken;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listen_fd, &event) != 0 && errno != EEXIST) {
    return ErrnoError("epoll_ctl", errno);
  }
  return Error();
}

void Reactor::UnwatchListener(int listen_fd) {
  epoll_event unused{};
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listen_fd, &unused);
}

void Reactor::ServeAccepted(Connection& connection, int fd) {
  // The request is usually there already; one answered and closed never costs an epoll_ctl.
  connection.OnEvents(EPOLLIN);
  // Once the connection is closed, the number fd may already name another socket, which must not
  // be added here.
  if (connection.owner() != this) return;
  // Bytes that arrived since the read are not lost: adding a socket that is already readable
  // raises an event even when edge-triggered. If adding fails, no event would ever come, so the
  // connection is aborted.
  if (!Watch(fd).ok()) connection.Abort();
}

void Reactor::Loop() {
  epoll_event events[kMaxEvents];
  for (;;) {
    int ready = epoll_wait(epoll_.get(), events, kMaxEvents, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;  // only a broken epoll descriptor gets here
    }
    CopyHttpDate(date_);
    bool stop = false;
    for (int i = 0; i < ready; ++i) {
      uint64_t token = events[i].data.u64;
      if (token == kWakeToken) {
        // The rest of the batch is still handled before the loop ends.
        stop = OnWake() || stop;
        continue;
      }
      if (token == kListenToken) {
        acceptor_.load(std::memory_order_acquire)->AcceptBatch(*this);
        continue;
      }
      Connection* connection = table_.Find(static_cast<int>(token));
      // An earlier event of the same batch may have closed this connection; the owner check drops
      // what is left for it.
      if (connection != nullptr && connection->owner() == this) {
        connection->OnEvents(events[i].events);
      }
    }
    if (stop) break;
  }
  CloseAll();
}

void Reactor::WindDown() {
  winding_down_.store(true, std::memory_order_release);
  Signal(wake_);
}

bool Reactor::OnWake() {
  uint64_t count = 0;
  // One read takes the whole count and sets it to zero, so several signals may end in a single
  // wake-up. The flags, not the count, say what was asked.
  ssize_t got = read(wake_.get(), &count, sizeof count);
  (void)got;  // a non-blocking eventfd read only fails when nothing was written
  if (ending_.load(std::memory_order_acquire)) return true;
  // The exchange clears the request, so a later wake-up does not stop the connections again.
  if (winding_down_.exchange(false, std::memory_order_acq_rel)) StopConnections();
  return false;
}

void Reactor::StopConnections() {
  ForEachOwnConnection([](Connection& connection) { connection.OnStop(); });
}

void Reactor::CloseAll() {
  ForEachOwnConnection([](Connection& connection) { connection.Abort(); });
}

template <typename Visit>
void Reactor::ForEachOwnConnection(Visit visit) {
  // The first slot answers for its whole chunk: if it is null, the chunk is skipped, and if not,
  // the inner loop uses the other slots without a null check. This relies on the table providing
  // the slots of a chunk all together. Slots of other reactors are passed over by the owner check.
  for (size_t fd = 0; fd < table_.capacity(); fd += ConnectionTable::kChunkSlots) {
    if (table_.Find(static_cast<int>(fd)) == nullptr) continue;
    for (size_t i = fd; i < fd + ConnectionTable::kChunkSlots; ++i) {
      Connection* connection = table_.Find(static_cast<int>(i));
      if (connection->owner() == this) visit(*connection);
    }
  }
}

}  // namespace kv::http
