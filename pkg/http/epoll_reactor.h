// Reactor: one event-loop thread that owns an epoll set and every connection in it (the epoll
// backend of the engine: epoll_connection.h moves each connection's bytes).
//
// The listener sits in the epoll set too: the reactor accepts on its own thread (acceptor.h) and
// serves a new socket at once, adding it to the set only if it stays open. A peer reactor that
// accepted a socket for this one hands it over through an inbox that this thread drains when
// woken, so from the first moment only this thread touches the connection; everything happens on
// the reactor's own thread without locks: events, reads, parsing, handlers, writes, closes. The
// reactor also owns what its connections share one at a time (reactor_resources.h): the buffer
// pool, the Request/Response pair a handler sees and the lists of held connections
// (held_connections.h).
//
// Under pressure a peer may ask this reactor to close some of its held connections
// (AskToReclaim): it does so on its own thread, worst first, then accepts what is queued with
// the descriptors it freed. A connection lingering after its closing answer is closed once
// kLingerMs have passed, whatever the pressure.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/base/error.h"
#include "pkg/base/unique_fd.h"
#include "pkg/http/held_connections.h"
#include "pkg/http/reactor_resources.h"
#include "pkg/http/router.h"

namespace kv::http {

class Acceptor;
class Connection;
class ConnectionTable;
class EngineNotices;

class Reactor {
 public:
  // How long a connection may linger after its closing answer.
  static constexpr int64_t kLingerMs = ReactorResources::kLingerMs;

  Reactor(const Router& router, ConnectionTable& table, std::atomic<size_t>& open_connections,
          EngineNotices& notices);
  ~Reactor();  // stops the thread and closes the connections it still owns
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // Creates the epoll set and starts the thread.
  Error Start();

  // Reactor thread: adds an opened connection's socket to the epoll set (edge-triggered reads).
  // A socket already in the set is fine.
  Error Watch(const Connection& connection);

  // Any thread: hands a connection opened for this reactor over; this thread adds it to its set,
  // serves what already arrived and counts it among its held connections.
  void HandOver(Connection& connection);

  // Any thread: asks this reactor to close up to `count` of its held connections of
  // `standing`, and then to accept what is queued.
  void AskToReclaim(Standing standing, size_t count);

  // Reactor thread: closes up to `count` held connections of `standing` that began waiting at
  // `not_after_us` or before (the slowest bodies first, the longest waiting first otherwise).
  // Returns how many it closed.
  size_t Reclaim(Standing standing, size_t count, int64_t not_after_us = INT64_MAX);
  // Any thread: whether a request to reclaim connections of `standing` is waiting.
  bool reclaim_pending(Standing standing) const {
    return reclaim_asked_[static_cast<size_t>(standing)].load(std::memory_order_relaxed) != 0;
  }
  const HeldConnections& held() const { return resources_.held(); }
  HeldConnections& held() { return resources_.held(); }
  EngineNotices& notices() { return resources_.notices(); }

  // Serving thread: adds the listener to the set, sharing its wake-ups with the other reactors
  // (EPOLLEXCLUSIVE); a readable listener calls `acceptor` on this reactor's thread. Unwatch
  // takes it out again; a listener not in the set is fine.
  Error WatchListener(int listen_fd, Acceptor* acceptor);
  void UnwatchListener(int listen_fd);

  // Reactor thread, for a connection it accepted and opened for itself: serves what already
  // arrived and adds the socket to the set unless it was answered and closed meanwhile.
  void ServeAccepted(Connection& connection);

  // Any thread, when the server stops. BeginStop first: from then on every answer decides its
  // "Connection: close" as a stopping connection does (connection.h). WindDown then asks the
  // loop to put each of its connections on that road, closing the idle ones at once.
  void BeginStop() { resources_.BeginStop(); }
  void WindDown();
  bool stopping() const { return resources_.stopping(); }

  // Any thread: the connections this reactor holds, and one more opened for it.
  size_t connections() const { return connections_.load(std::memory_order_relaxed); }
  void CountConnection() { connections_.fetch_add(1, std::memory_order_relaxed); }
  // Reactor thread: the index of the next peer to compare loads with, rotating.
  size_t NextPeerTurn() { return peer_turn_++; }

  // Reactor thread, for its connections.
  int epoll_fd() const { return epoll_.get(); }
  ReactorResources& resources() { return resources_; }
  // The "Date" text of the current wake-up.
  std::string_view date() const { return resources_.date(); }
  // A connection of this reactor closed its socket.
  void OnConnectionClosed() {
    connections_.fetch_sub(1, std::memory_order_relaxed);
    open_connections_.fetch_sub(1, std::memory_order_release);
  }

 private:
  void Loop();
  int WaitTimeoutMs() const;
  bool OnWake();  // true when the loop is to end
  void TakeHandedOver();
  void CloseExpiredLingering();
  void StopConnections();
  void Wake();
  void CloseAll();
  template <typename Visit>
  void ForEachOwnConnection(Visit visit);

  ConnectionTable& table_;
  std::atomic<size_t>& open_connections_;
  std::atomic<Acceptor*> acceptor_{nullptr};
  alignas(64) std::atomic<size_t> connections_{0};  // peers read it on every accept
  std::atomic<Connection*> inbox_{nullptr};          // handed over, not yet taken (a stack)
  std::array<std::atomic<size_t>, kHeldKinds> reclaim_asked_{};
  size_t peer_turn_ = 0;
  UniqueFd epoll_;
  // An eventfd that asks the loop to look at the requests below, the inbox and the reclamation
  // requests.
  UniqueFd wake_;
  std::atomic<bool> ending_{false};        // leave the loop
  std::atomic<bool> winding_down_{false};  // put every connection on the road of a stop
  ReactorResources resources_;
  std::thread thread_;
};

}  // namespace kv::http
