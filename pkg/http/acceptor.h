// Acceptor: takes connections off the listening socket on the reactor threads themselves.
//
// The listener is non-blocking and sits in every reactor's epoll set with EPOLLEXCLUSIVE, so a
// new connection wakes one idle reactor, which accepts a batch and serves each socket at once on
// its own thread (no hand-over, no context switch), unless it already holds clearly more
// connections than a peer, which then gets the socket. The thread that calls Run only waits:
// for the listener to close, for an accept failure that ends serving, or for a pause.
//
// Accept failures, whoever meets them: a reset before the accept is skipped; running out of
// descriptors first spends one reserved descriptor (as a blocked accept would have held one),
// then takes the listener out of every epoll set for a second; a closed listener ends Run with
// no error; any other failure ends Run with it. Once Run has returned no thread accepts again.
//
// The count of open connections is exact across threads: a connection beyond the cap (or beyond
// the descriptor table) gets the fixed 503 answer and is closed.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/unique_fd.h"

namespace kv::http {

class ConnectionTable;
class Reactor;

class Acceptor {
 public:
  // `reactors` are started and outlive the Acceptor's use; `listen_fd` is made non-blocking.
  Acceptor(int listen_fd, size_t max_connections, ConnectionTable& table,
           std::atomic<size_t>& open_connections,
           const std::vector<std::unique_ptr<Reactor>>& reactors);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Serving thread: hands the listener to the reactors and waits until accepting ends. Returns
  // the failure that ended it, or an ok Error when the listener was closed or shut down.
  Error Run();

  // Reactor thread, when the listener is readable: accepts what is queued, up to a batch.
  void AcceptBatch(Reactor& self);

  // Any thread, once, when the server stops: no reactor accepts any more; the connections already
  // queued on the listener are taken and handed to the reactors; then the listener is shut down,
  // so that new connections are refused, and Run returns. Safe before, during or after Run.
  // Returns how many connections it took off the queue.
  size_t Stop();

 private:
  enum class Ending { kNone, kPaused, kFinished };

  void AcceptQueued(Reactor& self);
  void Place(UniqueFd socket, Reactor* self);
  Reactor& Choose(Reactor& self);
  Reactor& Lightest();
  bool ConnectionQueued() const;
  bool SpendSpare();
  void ReplenishSpare();
  void OnFailure(int error);
  void Notify(Ending ending, Error error);
  Error WatchAll();
  void UnwatchAll();
  void Finish();

  const int listen_fd_;
  const size_t max_connections_;
  ConnectionTable& table_;
  std::atomic<size_t>& open_connections_;
  const std::vector<std::unique_ptr<Reactor>>& reactors_;
  UniqueFd wake_;                   // an eventfd: a reactor tells Run about a pause or the end
  std::atomic<int> spare_{-1};      // the reserved descriptor, or -1 once spent
  std::atomic<int> accepting_{0};   // reactors inside AcceptBatch
  std::atomic<bool> finished_{false};
  std::mutex mutex_;                // guards the fields below and listener (un)registration
  Ending ending_ = Ending::kNone;
  Error failure_;
};

}  // namespace kv::http
