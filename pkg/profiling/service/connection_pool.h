// The bounded set of threads that serves the profiling service's connections, and the accept loop
// that feeds it.
//
// At most `capacity` connections are open at once, each served by one thread from its first byte
// to its close (a recording blocks its thread for its whole length). Threads are started as
// connections need them, never more than `capacity`, kept for later connections, and end after
// kIdleThreadTime without one, so a quiet service holds no threads but its accept thread. A
// connection beyond the cap is answered at once with a short plain 503 and closed, so a local
// client that opens connections without end costs the process a bounded number of descriptors
// and threads, and the public service none.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "pkg/base/error.h"
#include "pkg/base/unique_fd.h"

namespace kv::profiling {

inline constexpr size_t kMaxServiceConnections = 64;
inline constexpr std::chrono::seconds kIdleThreadTime{2};

class ConnectionPool {
 public:
  using Serve = std::function<void(UniqueFd socket)>;

  ConnectionPool(size_t capacity, Serve serve);
  // Waits until every admitted connection has been served to its end and every thread has ended.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Takes `socket` and hands it to a thread of the pool. Returns false, leaving `socket` with the
  // caller, when `capacity` connections are open or no thread could be started. Any thread.
  bool Admit(UniqueFd& socket);

  size_t capacity() const { return capacity_; }
  size_t open_connections() const;
  size_t threads() const;

 private:
  void Work();

  const size_t capacity_;
  const Serve serve_;
  mutable std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable thread_ended_;
  std::deque<UniqueFd> queue_;  // admitted, not yet taken by a thread
  size_t open_ = 0;             // admitted and not yet served to their end
  size_t threads_ = 0;          // running; never fewer than open_
  bool stopping_ = false;
};

// Accepts on `listener` until accepting fails for good (or the listener is shut down) and hands
// each connection to `pool`; one that it refuses gets the busy answer. Transient failures (out
// of descriptors or memory) pause accepting for a moment. Returns the failure.
Error AcceptConnections(const UniqueFd& listener, ConnectionPool& pool);

}  // namespace kv::profiling
