// Acceptor: takes connections off the listening socket on the reactor threads themselves.
//
// The listener is non-blocking and sits in every reactor's epoll set with EPOLLEXCLUSIVE, so a
// new connection wakes one idle reactor, which accepts a batch and serves each socket at once on
// its own thread (no context switch), unless it already holds clearly more connections than a
// peer, which then gets the socket. An io_uring reactor has the kernel accept for it (a
// multishot accept where it serves alone, a few one-shot accepts each where several share the
// listener) and hands each socket to TakeAccepted, which places it the same way; it falls back to
// the readiness and
// AcceptBatch while descriptors are short, where the reserve and the reclamation below are. The thread that
// calls Run only waits: for the listener to close, for an accept failure that ends serving, or for a pause;
// it also hands the engine's notices (engine_notices.h) to their sink, at most once a second.
//
// Pressure: when a connection is queued but cannot be taken, because descriptors are out
// (EMFILE, ENFILE) or the connection cap is reached, or when memory is near its budget (the
// cgroup's limit, the address-space or data limit, or the machine's: memory_budget.h), held
// connections are closed to make room,
// worst first across all reactors (held_connections.h): the accepting reactor closes its own at
// once, and asks peers holding connections of that standing to close theirs, which they do on
// their own threads before accepting what is queued. A small reserve of descriptors lets the
// accepting reactor take the queued connection while peers are still closing; when nothing at
// all can be reclaimed (every connection has an answer in flight) the reserve lets it answer the
// fixed 503 and close. Only when the reserve is gone too does accepting pause: until a peer has
// made room (50 ms at most) while peers are closing connections, for a second otherwise. Near the
// memory budget a newcomer is served only when a held connection could be closed for it, and gets
// the fixed 503 otherwise. Once a flood has ebbed (a quarter of its connections left), the
// reactors' pools give their spare blocks back and the allocator returns free memory to the
// system.
//
// Other accept failures: a reset before the accept is skipped; ENOBUFS, ENOMEM or a time-out
// pause accepting for a second; a closed listener ends Run with no error; any other failure ends
// Run with it. Once Run has returned no thread accepts again. The count of open connections is
// exact across threads.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/memory_budget.h"
#include "pkg/base/unique_fd.h"
#include "pkg/http/core/engine_notices.h"

namespace kv::http {

class ServingReactor;

// A failure of one accept that says nothing about the listener (a client that reset its
// connection before it was accepted, a signal, a network error passed on from the new socket).
bool IsPassingAcceptFailure(int error);

class Acceptor {
 public:
  // Descriptors kept in reserve for accepting while others are being freed.
  static constexpr size_t kReserveDescriptors = 2;
  // The most connections a reactor takes in one turn: enough to drain a burst in one wake-up,
  // little enough that its own connections wait for at most this many fresh ones, and that the
  // answers in flight at once (each holding an output block until it is sent) stay few. Also the
  // most connections one round of reclamation closes.
  static constexpr size_t kAcceptBatch = 16;

  // `reactors` are started and outlive the Acceptor's use; `listen_fd` is made non-blocking.
  // `sink` receives the notices, on the thread that calls Run.
  Acceptor(int listen_fd, size_t max_connections, std::atomic<size_t>& open_connections,
           const std::vector<std::unique_ptr<ServingReactor>>& reactors, EngineNotices& notices,
           EngineNoticeSink sink);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Serving thread: hands the listener to the reactors and waits until accepting ends. Returns
  // the failure that ended it, or an ok Error when the listener was closed or shut down.
  Error Run();

  // Reactor thread, when the listener is readable: accepts what is queued, up to a batch. True
  // when it found the queue empty, which also shows that a descriptor was free (accept4 takes
  // one before it looks at the queue).
  bool AcceptBatch(ServingReactor& self);

  // Reactor thread, for a socket that the kernel accepted on this reactor's behalf (an io_uring
  // multishot accept): counted and placed as AcceptBatch places what it accepts, the cap's 503
  // included. Also after Stop: an accept may complete while the listener is being unwatched, and
  // its socket is then served as a stopping connection.
  void TakeAccepted(ServingReactor& self, UniqueFd socket);

  // Reactor thread, when peers asked it for room (ServingReactor::HandleReclaimRequests): closes
  // up to `count` held connections as the accepting reactor would, its own only while they are
  // the worst across reactors, so that two peers asking at once, or a figure stale by the time
  // it is read, never close a newcomer here while a peer holds an older one; asks that peer
  // instead. With the room made it accepts what is queued and ends a pause of accepting.
  void MakeRoomAsked(ServingReactor& self, size_t count);

  // Any thread, cheap unless the reserve is short: rebuilds the reserve of descriptors from
  // those free now. Reactors call it after each turn, so the reserve is whole again as soon as
  // connections have closed.
  void RestoreReserve() {
    if (reserve_short_.load(std::memory_order_relaxed)) ReplenishSpares();
  }

  // Any thread: how many reactors accept and serve (fixed for the Acceptor's life).
  size_t reactor_count() const { return reactors_.size(); }

  // Any thread: whether room is still wanted: connections wait in the listen queue, or the
  // connection cap is reached.
  bool RoomWanted() const {
    if (shut_.load(std::memory_order_acquire)) return false;  // the listener may be closed
    return open_connections_.load(std::memory_order_relaxed) >= max_connections_ || QueuedConnections() != 0;
  }

  // Any thread, once, when the server stops: no reactor accepts any more; the connections already
  // queued on the listener are taken and handed to the reactors (out of descriptors, with the
  // reserve and room the reactors make, for a while); then, with `shut_down`, the listener is
  // shut down, so that new connections are refused (without, they wait in its queue for another
  // holder of the socket), and Run returns. Safe before, during or after Run.
  // Returns how many connections it took off the queue.
  size_t Stop(bool shut_down);

 private:
  enum class Ending { kNone, kPaused, kFinished };
  enum class Room { kMade, kAsked, kNone };

  bool AcceptQueued(ServingReactor& self);
  void OnRoomMade(ServingReactor& self);
  bool OnDescriptorsOut(ServingReactor& self, Room room);
  void Place(UniqueFd socket, ServingReactor* self);
  void RefuseLingering(UniqueFd socket, ServingReactor* self);
  void Refuse(int fd, ServingReactor* self);
  bool CountConnection();
  Room MakeRoom(ServingReactor* self, size_t wanted);
  bool RoomForStop(std::chrono::steady_clock::time_point give_up);
  bool MemoryShort();
  void LearnBudgetAgain();
  void GiveBackAfterFlood();
  ServingReactor& Choose(ServingReactor& self);
  ServingReactor& Lightest();
  size_t QueuedConnections() const;
  bool SpendSpare();
  void ReplenishSpares();
  void OnFailure(int error);
  void Notify(Ending ending, Error error, int pause_ms = 1000);
  void WaitForRoom(int pause_ms);
  void ReportNotices();
  void DrainWake();
  Error WatchAll();
  void UnwatchAll();
  void Finish();

  const int listen_fd_;
  const size_t max_connections_;
  std::atomic<size_t>& open_connections_;
  const std::vector<std::unique_ptr<ServingReactor>>& reactors_;
  EngineNotices& notices_;
  const EngineNoticeSink sink_;
  UniqueFd wake_;  // an eventfd: a reactor tells Run about a pause, the end, or room made
  // The reserve; a slot is -1 once spent. Made on one reactor's thread and spent on another's,
  // so the descriptor is published with release and taken with acquire.
  std::array<std::atomic<int>, kReserveDescriptors> spares_;
  std::atomic<bool> reserve_short_{false};  // a slot of the reserve is spent
  // The memory budget, sampled at most once a millisecond by whichever reactor accepts, and
  // a cgroup's limit learnt again by the serving thread once a second, so that one an
  // administrator changes while the server runs counts from then on. Both under budget_mutex_,
  // which only they take.
  MemoryBudget budget_ = MemoryBudget::Discover();
  std::mutex budget_mutex_;
  std::chrono::steady_clock::time_point budget_learnt_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> memory_sampled_ms_{0};
  std::atomic<bool> memory_short_{false};
  // The serving thread's: the most connections open at a look since memory was last given back,
  // and whether the pools were asked to give back theirs (the allocator's trim follows).
  size_t flood_peak_ = 0;
  bool trim_due_ = false;
  std::atomic<int> accepting_{0};  // reactors inside AcceptBatch
  std::atomic<bool> finished_{false};
  std::atomic<bool> shut_{false};       // Stop took the queue; the owner may close the listener now
  std::atomic<bool> room_made_{false};  // a pause may end early
  std::mutex mutex_;                    // guards the fields below and listener (un)registration
  Ending ending_ = Ending::kNone;
  int pause_ms_ = 0;
  Error failure_;
};

}  // namespace kv::http
