// Reactor: one event-loop thread that owns an epoll set and every connection in it.
//
// The listener sits in the epoll set too: the reactor accepts on its own thread (acceptor.h) and
// serves a new socket at once, adding it to the set only if it stays open. A peer reactor that
// accepted a socket for this one adds it with Watch (epoll_ctl is thread-safe, so the reactor is
// not woken for it); everything else happens on the reactor's own thread without locks: events,
// reads, parsing, handlers, writes, closes. The reactor also owns what its connections share one
// at a time: the buffer pool and the Request/Response pair a handler sees.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/base/error.h"
#include "pkg/base/unique_fd.h"
#include "pkg/http/buffer_pool.h"
#include "pkg/http/date_clock.h"
#include "pkg/http/exchange.h"
#include "pkg/http/router.h"

namespace kv::http {

class Acceptor;
class Connection;
class ConnectionTable;

// What one request borrows from its reactor while it is dispatched.
struct Exchange {
  Request request;
  Response response;
  std::string routing_scratch;  // holds a lowered routing path
};

class Reactor {
 public:
  Reactor(const Router& router, ConnectionTable& table, std::atomic<size_t>& open_connections);
  ~Reactor();  // stops the thread and closes the connections it still owns
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // Creates the epoll set and starts the thread.
  Error Start();

  // Any thread: adds an opened connection's socket to the epoll set (edge-triggered reads).
  // A socket already in the set is fine.
  Error Watch(int fd);

  // Serving thread: adds the listener to the set, sharing its wake-ups with the other reactors
  // (EPOLLEXCLUSIVE); a readable listener calls `acceptor` on this reactor's thread. Unwatch
  // takes it out again; a listener not in the set is fine.
  Error WatchListener(int listen_fd, Acceptor* acceptor);
  void UnwatchListener(int listen_fd);

  // Reactor thread, for a connection it accepted and opened for itself: serves what already
  // arrived and adds the socket to the set unless it was answered and closed meanwhile.
  void ServeAccepted(Connection& connection, int fd);

  // Any thread, when the server stops. BeginStop first: from then on every answer decides its
  // "Connection: close" as a stopping connection does (connection.h). WindDown then asks the
  // loop to put each of its connections on that road, closing the idle ones at once.
  void BeginStop() { stopping_.store(true, std::memory_order_release); }
  void WindDown();
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }

  // Any thread: the connections this reactor holds, and one more opened for it.
  size_t connections() const { return connections_.load(std::memory_order_relaxed); }
  void CountConnection() { connections_.fetch_add(1, std::memory_order_relaxed); }
  // Reactor thread: the index of the next peer to compare loads with, rotating.
  size_t NextPeerTurn() { return peer_turn_++; }

  // Reactor thread, for its connections.
  int epoll_fd() const { return epoll_.get(); }
  BufferPool& pool() { return pool_; }
  Exchange& exchange() { return exchange_; }
  // The "Date" text, copied from the clock once per wake-up rather than once per response.
  std::string_view date() const { return {date_, kHttpDateSize}; }
  const Router& router() const { return router_; }
  // A connection of this reactor closed its socket.
  void OnConnectionClosed() {
    connections_.fetch_sub(1, std::memory_order_relaxed);
    open_connections_.fetch_sub(1, std::memory_order_release);
  }

 private:
  void Loop();
  bool OnWake();  // true when the loop is to end
  void StopConnections();
  void CloseAll();
  template <typename Visit>
  void ForEachOwnConnection(Visit visit);

  const Router& router_;
  ConnectionTable& table_;
  std::atomic<size_t>& open_connections_;
  std::atomic<Acceptor*> acceptor_{nullptr};
  alignas(64) std::atomic<size_t> connections_{0};  // peers read it on every accept
  size_t peer_turn_ = 0;
  UniqueFd epoll_;
  UniqueFd wake_;  // an eventfd that asks the loop to look at the two requests below
  std::atomic<bool> ending_{false};     // leave the loop
  std::atomic<bool> winding_down_{false};  // put every connection on the road of a stop
  std::atomic<bool> stopping_{false};
  BufferPool pool_;
  Exchange exchange_;
  char date_[kHttpDateSize] = {};
  std::thread thread_;
};

}  // namespace kv::http
