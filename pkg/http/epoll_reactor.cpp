#include "pkg/http/epoll_reactor.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <system_error>

#include "pkg/base/thread_name.h"
#include "pkg/http/acceptor.h"
#include "pkg/http/epoll_connection.h"
#include "pkg/http/connection_table.h"
#include "pkg/http/engine_notices.h"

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

constexpr int64_t kLingerUs = Reactor::kLingerMs * 1000;

Connection& OwnerOf(HeldEntry& entry) { return static_cast<Connection&>(entry); }

}  // namespace

Reactor::Reactor(const Router& router, ConnectionTable& table,
                 std::atomic<size_t>& open_connections, EngineNotices& notices)
    : table_(table), open_connections_(open_connections), resources_(router, notices) {}

Reactor::~Reactor() {
  if (thread_.joinable()) {
    ending_.store(true, std::memory_order_release);
    Signal(wake_);
    thread_.join();
  }
}

void Reactor::Wake() { Signal(wake_); }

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

Error Reactor::Watch(const Connection& connection) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.u64 = connection.token();
  // A blocked write of a connection served straight from its accept may have added it already.
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, connection.fd(), &event) != 0 && errno != EEXIST) {
    return ErrnoError("epoll_ctl", errno);
  }
  return Error();
}

Error Reactor::WatchListener(int listen_fd, Acceptor* acceptor) {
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

void Reactor::ServeAccepted(Connection& connection) {
  // The request is usually there already; one answered and closed never costs an epoll_ctl.
  uint64_t token = connection.token();
  connection.OnEvents(EPOLLIN);
  if (connection.owner() != this || connection.token() != token) return;
  if (!Watch(connection).ok()) connection.Abort();
}

void Reactor::HandOver(Connection& connection) {
  Connection* top = inbox_.load(std::memory_order_relaxed);
  do {
    connection.handed_next_ = top;
  } while (!inbox_.compare_exchange_weak(top, &connection, std::memory_order_release,
                                         std::memory_order_relaxed));
  // One wake-up takes every connection handed over before it.
  if (top == nullptr) Wake();
}

void Reactor::AskToReclaim(Standing standing, size_t count) {
  if (reclaim_asked_[static_cast<size_t>(standing)].fetch_add(count, std::memory_order_relaxed) ==
      0) {
    Wake();
  }
}

void Reactor::Loop() {
  epoll_event events[kMaxEvents];
  while (!ending_.load(std::memory_order_acquire)) {
    int ready = epoll_wait(epoll_.get(), events, kMaxEvents, WaitTimeoutMs());
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;  // only a broken epoll descriptor gets here
    }
    resources_.RefreshDate();
    for (int i = 0; i < ready; ++i) {
      uint64_t token = events[i].data.u64;
      // The last resort for a failed allocation outside of a connection's own handling (which
      // closes that connection): the event is dropped, the reactor and its connections live on.
      try {
        if (token == kWakeToken) {
          if (OnWake()) break;
        } else if (token == kListenToken) {
          acceptor_.load(std::memory_order_acquire)->AcceptBatch(*this);
        } else if (Connection* connection = table_.Find(static_cast<int>(token & 0xffffffffu));
                   connection != nullptr && connection->owner() == this &&
                   connection->token() == token) {
          connection->OnEvents(events[i].events);
        }
      } catch (const std::bad_alloc&) {
        resources_.notices().AllocationFailed();
      }
    }
    CloseExpiredLingering();
  }
  CloseAll();
}

// Without a lingering connection nothing is due at any time, so the wait has no time-out.
int Reactor::WaitTimeoutMs() const {
  const HeldEntry* oldest = resources_.held().Oldest(Standing::kLingering);
  if (oldest == nullptr) return -1;
  int64_t left_us = oldest->held_since_us + kLingerUs - HeldClockMicros();
  return static_cast<int>(std::clamp<int64_t>(left_us / 1000, 0, Reactor::kLingerMs)) + 1;
}

void Reactor::WindDown() {
  winding_down_.store(true, std::memory_order_release);
  Signal(wake_);
}

bool Reactor::OnWake() {
  uint64_t count = 0;
  ssize_t got = read(wake_.get(), &count, sizeof count);
  (void)got;  // a non-blocking eventfd read only fails when nothing was written
  if (ending_.load(std::memory_order_acquire)) return true;
  // Connections handed over first, so that a stop puts them on its road too.
  TakeHandedOver();
  if (winding_down_.exchange(false, std::memory_order_acq_rel)) StopConnections();
  size_t asked[kHeldKinds];
  size_t any = 0;
  for (size_t i = 0; i < kHeldKinds; ++i) {
    asked[i] = reclaim_asked_[i].exchange(0, std::memory_order_relaxed);
    any += asked[i];
  }
  Acceptor* acceptor = acceptor_.load(std::memory_order_acquire);
  // A request can come late: once no room is wanted any more, nothing is closed for it.
  if (any == 0 || acceptor == nullptr || !acceptor->RoomWanted()) return false;
  size_t closed = 0;
  for (Standing standing : kReclaimOrder) {
    closed += Reclaim(standing, asked[static_cast<size_t>(standing)]);
  }
  // The descriptors just freed are for the connections waiting in the listen queue.
  if (closed != 0) acceptor->OnRoomMade(*this);
  return false;
}

void Reactor::TakeHandedOver() {
  Connection* next = inbox_.exchange(nullptr, std::memory_order_acquire);
  while (next != nullptr) {
    Connection& connection = *next;
    next = connection.handed_next_;
    ServeAccepted(connection);
  }
}

size_t Reactor::Reclaim(Standing standing, size_t count, int64_t not_after_us) {
  size_t closed = 0;
  for (; closed < count; ++closed) {
    HeldEntry* victim = standing == Standing::kBody ? resources_.held().SlowestBody(HeldClockMicros())
                                                    : resources_.held().Oldest(standing);
    if (victim == nullptr || victim->held_since_us > not_after_us) break;
    OwnerOf(*victim).Abort();
  }
  resources_.notices().Reclaimed(closed);
  return closed;
}

void Reactor::CloseExpiredLingering() {
  if (resources_.held().Oldest(Standing::kLingering) == nullptr) return;
  const int64_t now_us = HeldClockMicros();
  for (;;) {
    HeldEntry* oldest = resources_.held().Oldest(Standing::kLingering);
    if (oldest == nullptr || now_us - oldest->held_since_us < kLingerUs) return;
    OwnerOf(*oldest).Abort();
  }
}

void Reactor::StopConnections() {
  ForEachOwnConnection([](Connection& connection) { connection.OnStop(); });
}

void Reactor::CloseAll() {
  for (Connection* next = inbox_.exchange(nullptr, std::memory_order_acquire); next != nullptr;) {
    Connection& connection = *next;
    next = connection.handed_next_;
    connection.Abort();
  }
  ForEachOwnConnection([](Connection& connection) { connection.Abort(); });
}

template <typename Visit>
void Reactor::ForEachOwnConnection(Visit visit) {
  for (size_t fd = 0; fd < table_.capacity(); fd += ConnectionTable::kChunkSlots) {
    if (table_.Find(static_cast<int>(fd)) == nullptr) continue;
    for (size_t i = fd; i < fd + ConnectionTable::kChunkSlots; ++i) {
      Connection* connection = table_.Find(static_cast<int>(i));
      if (connection->owner() == this) visit(*connection);
    }
  }
}

}  // namespace kv::http
