// Reactor: one event-loop thread that owns an epoll set and every connection in it.
//
// The accept thread adds sockets with Watch (epoll_ctl is thread-safe, so the reactor is not
// woken for it); everything else happens on the reactor's own thread without locks: events,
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

  // Accept thread: adds an opened connection's socket to the epoll set (edge-triggered reads).
  Error Watch(int fd);

  // Reactor thread, for its connections.
  int epoll_fd() const { return epoll_.get(); }
  BufferPool& pool() { return pool_; }
  Exchange& exchange() { return exchange_; }
  // The "Date" text, copied from the clock once per wake-up rather than once per response.
  std::string_view date() const { return {date_, kHttpDateSize}; }
  const Router& router() const { return router_; }
  // A connection of this reactor closed its socket.
  void OnConnectionClosed() { open_connections_.fetch_sub(1, std::memory_order_release); }

 private:
  void Loop();
  void CloseAll();

  const Router& router_;
  ConnectionTable& table_;
  std::atomic<size_t>& open_connections_;
  UniqueFd epoll_;
  UniqueFd wake_;  // an eventfd that asks the loop to stop
  BufferPool pool_;
  Exchange exchange_;
  char date_[kHttpDateSize] = {};
  std::thread thread_;
};

}  // namespace kv::http
