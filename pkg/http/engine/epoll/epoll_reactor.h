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
#include "pkg/http/core/held_connections.h"
#include "pkg/http/core/router.h"
#include "pkg/http/engine/serving_reactor.h"

namespace kv::http {

class Acceptor;
class EpollConnection;
class ConnectionTable;
class EngineNotices;

class EpollReactor : public ServingReactor {
 public:
  EpollReactor(const Router& router, ConnectionTable& table, std::atomic<size_t>& open_connections,
               EngineNotices& notices);
  ~EpollReactor() override;  // stops the thread and closes the connections it still owns

  Error Start() override;
  bool Adopt(UniqueFd& socket, bool own_thread) override;
  bool AdoptRefused(UniqueFd& socket) override;
  // The listener joins the epoll set with EPOLLEXCLUSIVE, level-triggered.
  Error WatchListener(int listen_fd, Acceptor* acceptor) override;
  void UnwatchListener(int listen_fd) override;
  void WindDown() override;

  // Reactor thread: adds an opened connection's socket to the epoll set (edge-triggered reads).
  // A socket already in the set is fine.
  Error Watch(const EpollConnection& connection);

  // Any thread: hands a connection opened for this reactor over; this thread adds it to its set,
  // serves what already arrived and counts it among its held connections.
  void HandOver(EpollConnection& connection);

  // Reactor thread, for a connection it accepted and opened for itself: serves what already
  // arrived and adds the socket to the set unless it was answered and closed meanwhile.
  void ServeAccepted(EpollConnection& connection);

  // Reactor thread, for its connections.
  int epoll_fd() const { return epoll_.get(); }

 protected:
  void Wake() override;
  void AbortHeld(HeldEntry& entry) override;

 private:
  void Loop();
  bool OnWake();  // true when the loop is to end
  void TakeHandedOver();
  void StopConnections() override;
  void CloseAll();
  template <typename Visit>
  void ForEachOwnConnection(Visit visit);

  ConnectionTable& table_;
  std::atomic<EpollConnection*> inbox_{nullptr};  // handed over, not yet taken (a stack)
  UniqueFd epoll_;
  // An eventfd that asks the loop to look at the requests below, the inbox and the reclamation
  // requests.
  UniqueFd wake_;
  std::atomic<bool> ending_{false};        // leave the loop
  std::atomic<bool> winding_down_{false};  // put every connection on the road of a stop
  std::thread thread_;
};

}  // namespace kv::http
