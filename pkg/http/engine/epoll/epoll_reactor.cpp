#include "pkg/http/engine/epoll/epoll_reactor.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <system_error>

#include "pkg/base/thread_name.h"
#include "pkg/http/core/engine_notices.h"
#include "pkg/http/engine/acceptor.h"
#include "pkg/http/engine/epoll/connection_table.h"
#include "pkg/http/engine/epoll/epoll_connection.h"
#include "pkg/http/wire/service_unavailable.h"

namespace kv::http {
namespace {

constexpr uint64_t kWakeToken = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kListenToken = kWakeToken - 1;
constexpr int kMaxEvents = 256;

Error AddEventFd(int epoll_fd, UniqueFd& fd, uint64_t token) {
  fd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd.valid()) return ErrnoError("eventfd", errno);
  epoll_event event{};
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

EpollConnection& OwnerOf(HeldEntry& entry) { return static_cast<EpollConnection&>(entry); }

}  // namespace

EpollReactor::EpollReactor(const Router& router, ConnectionTable& table,
                           std::atomic<size_t>& open_connections, EngineNotices& notices)
    : ServingReactor(router, open_connections, notices), table_(table) {}

EpollReactor::~EpollReactor() {
  if (thread_.joinable()) {
    ending_.store(true, std::memory_order_release);
    Signal(wake_);
    thread_.join();
  }
}

void EpollReactor::Wake() { Signal(wake_); }

Error EpollReactor::Start() {
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) return ErrnoError("epoll_create1", errno);
  if (Error error = AddEventFd(epoll_.get(), wake_, kWakeToken); !error.ok()) return error;
  // Numbered so that thread lists, CPU profiles and traces tell the reactors apart.
  static std::atomic<int> started{0};
  const int number = started.fetch_add(1, std::memory_order_relaxed);
  try {
    thread_ = std::thread([this, number] {
      NameCurrentThread("reactor-" + std::to_string(number));
      RunThreadStart();
      Loop();
    });
  } catch (const std::system_error& failure) {
    return Error::Failure(std::string("reactor thread: ") + failure.what());
  }
  return Error();
}

Error EpollReactor::Watch(const EpollConnection& connection) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.u64 = connection.token();
  // A blocked write of a connection served straight from its accept may have added it already.
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, connection.fd(), &event) != 0 && errno != EEXIST) {
    return ErrnoError("epoll_ctl", errno);
  }
  return Error();
}

bool EpollReactor::Adopt(UniqueFd& socket, bool own_thread) {
  EpollConnection* connection = table_.Get(socket.get());
  if (connection == nullptr) return false;  // beyond the table, or no memory for its slots
  connection->in_inbox_.store(!own_thread, std::memory_order_relaxed);
  connection->Open(std::move(socket), this);
  if (own_thread) {
    ServeAccepted(*connection);
  } else {
    HandOver(*connection);
  }
  return true;
}

bool EpollReactor::AdoptRefused(UniqueFd& socket) {
  EpollConnection* connection = table_.Get(socket.get());
  if (connection == nullptr) return false;
  connection->Open(std::move(socket), this);
  if (!connection->Refuse()) {
    // No block for the answer: it is written straight to the socket, which closes at once.
    SendServiceUnavailable(connection->fd(), date(), Unavailable::kConcurrencyLimit);
    connection->Abort();
    return true;
  }
  ServeAccepted(*connection);
  return true;
}

Error EpollReactor::WatchListener(int listen_fd, Acceptor* acceptor) {
  set_acceptor(acceptor);
  epoll_event event{};
  // Level-triggered: a reactor that stops after a batch finds the rest on its next wait.
  event.events = EPOLLIN | EPOLLEXCLUSIVE;
  event.data.u64 = kListenToken;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listen_fd, &event) != 0 && errno != EEXIST) {
    return ErrnoError("epoll_ctl", errno);
  }
  return Error();
}

void EpollReactor::UnwatchListener(int listen_fd) {
  epoll_event unused{};
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listen_fd, &unused);
}

void EpollReactor::ServeAccepted(EpollConnection& connection) {
  // The request is usually there already; one answered and closed never costs an epoll_ctl.
  uint64_t token = connection.token();
  connection.OnEvents(EPOLLIN);
  if (connection.owner() != this || connection.token() != token) return;
  if (!Watch(connection).ok()) connection.Abort();
}

void EpollReactor::HandOver(EpollConnection& connection) {
  EpollConnection* top = inbox_.load(std::memory_order_relaxed);
  do {
    connection.handed_next_ = top;
  } while (
      !inbox_.compare_exchange_weak(top, &connection, std::memory_order_release, std::memory_order_relaxed));
  // One wake-up takes every connection handed over before it.
  if (top == nullptr) Wake();
}

void EpollReactor::Loop() {
  epoll_event events[kMaxEvents];
  while (!ending_.load(std::memory_order_acquire)) {
    int ready = epoll_wait(epoll_.get(), events, kMaxEvents, WaitTimeoutMs());
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;  // only a broken epoll descriptor gets here
    }
    resources().BeginTurn();
    for (int i = 0; i < ready; ++i) {
      uint64_t token = events[i].data.u64;
      // The last resort for a failed allocation outside of a connection's own handling (which
      // closes that connection): the event is dropped, the reactor and its connections live on.
      try {
        if (token == kWakeToken) {
          if (OnWake()) break;
        } else if (token == kListenToken) {
          acceptor()->AcceptBatch(*this);
        } else if (EpollConnection* connection = table_.Find(static_cast<int>(token & 0xffffffffu));
                   connection != nullptr && connection->owner() == this && connection->token() == token) {
          connection->OnEvents(events[i].events);
        }
      } catch (const std::bad_alloc&) {
        notices().AllocationFailed();
      }
    }
    FinishTurn();
  }
  CloseAll();
}

void EpollReactor::WindDown() {
  winding_down_.store(true, std::memory_order_release);
  Signal(wake_);
}

bool EpollReactor::OnWake() {
  uint64_t count = 0;
  ssize_t got = read(wake_.get(), &count, sizeof count);
  (void)got;  // a non-blocking eventfd read only fails when nothing was written
  if (ending_.load(std::memory_order_acquire)) return true;
  // Connections handed over first, so that a stop puts them on its road too.
  TakeHandedOver();
  if (winding_down_.exchange(false, std::memory_order_acq_rel)) StopConnections();
  HandleReclaimRequests();
  return false;
}

void EpollReactor::TakeHandedOver() {
  EpollConnection* next = inbox_.exchange(nullptr, std::memory_order_acquire);
  while (next != nullptr) {
    EpollConnection& connection = *next;
    next = connection.handed_next_;
    connection.in_inbox_.store(false, std::memory_order_relaxed);
    ServeAccepted(connection);
  }
}

void EpollReactor::AbortHeld(HeldEntry& entry) {
  EpollConnection& connection = OwnerOf(entry);
  if (entry.standing == Standing::kUnread) DiscardUnsentOnClose(connection.fd());
  connection.Abort();
}

void EpollReactor::StopConnections() {
  // One handed over meanwhile is stopped when it is taken: its request may not have arrived yet.
  ForEachOwnConnection([](EpollConnection& connection) {
    if (!connection.in_inbox_.load(std::memory_order_relaxed)) connection.OnStop();
  });
}

void EpollReactor::CloseAll() {
  for (EpollConnection* next = inbox_.exchange(nullptr, std::memory_order_acquire); next != nullptr;) {
    EpollConnection& connection = *next;
    next = connection.handed_next_;
    connection.Abort();
  }
  ForEachOwnConnection([](EpollConnection& connection) { connection.Abort(); });
}

template <typename Visit>
void EpollReactor::ForEachOwnConnection(Visit visit) {
  for (size_t fd = 0; fd < table_.capacity(); fd += ConnectionTable::kChunkSlots) {
    if (table_.Find(static_cast<int>(fd)) == nullptr) continue;
    for (size_t i = fd; i < fd + ConnectionTable::kChunkSlots; ++i) {
      EpollConnection* connection = table_.Find(static_cast<int>(i));
      if (connection->owner() == this) visit(*connection);
    }
  }
}

}  // namespace kv::http
