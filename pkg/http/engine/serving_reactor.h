// ServingReactor: what every backend's reactor (epoll_reactor.h, uring_reactor.h) is to the
// acceptor and to its peers: one thread that owns an event source, its connections and the
// resources they share (reactor_resources.h).
//
// The acceptor (acceptor.h) runs on the reactor threads: a reactor whose listener is ready calls
// AcceptBatch with itself, and each socket accepted goes to Adopt on the chosen reactor, which
// serves it at once when that is the accepting reactor itself or takes it over on its own thread
// otherwise. Under pressure the acceptor closes held connections worst first across reactors:
// Reclaim on the accepting reactor's own thread, AskToReclaim on a peer's, which then closes on
// its thread (HandleReclaimRequests) and accepts what is queued with the room it made. The
// bookkeeping here is the same for every backend; only how a connection is adopted, aborted and
// woken differs.
//
// Threads: the owning reactor's thread for everything but what says "any thread".
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/unique_fd.h"
#include "pkg/http/core/held_connections.h"
#include "pkg/http/core/reactor_resources.h"
#include "pkg/http/core/router.h"

namespace kv::http {

class Acceptor;
class EngineNotices;

class ServingReactor {
 public:
  // How long a connection may linger after its closing answer.
  static constexpr int64_t kLingerMs = ReactorResources::kLingerMs;

  ServingReactor(const Router& router, std::atomic<size_t>& open_connections, EngineNotices& notices)
      : open_connections_(open_connections), resources_(router, notices) {}
  virtual ~ServingReactor() = default;
  ServingReactor(const ServingReactor&) = delete;
  ServingReactor& operator=(const ServingReactor&) = delete;

  // Creates the event source and starts the thread.
  virtual Error Start() = 0;
  // Before Start: called on the thread when it starts, before it serves (ServerSettings).
  void set_thread_start(void (*hook)()) { thread_start_ = hook; }

  // The accepting reactor's thread, for a socket already counted among the open connections and
  // this reactor's (CountConnection): opens a connection on it for this reactor. `own_thread`
  // says that this is this reactor's thread, which then serves it at once; otherwise it is
  // handed over to this reactor's thread. False when no slot can be had for it (out of range, out
  // of memory): the socket is still the caller's, and nothing was counted back.
  virtual bool Adopt(UniqueFd& socket, bool own_thread) = 0;
  // This reactor's thread, for a socket counted as Adopt's is, that cannot be served: it gets the
  // fixed 503 and lingers (ConnectionCore::Refuse), held like any lingering connection. False as
  // for Adopt, or when no block is held for the answer.
  virtual bool AdoptRefused(UniqueFd& socket) = 0;

  // Serving thread or any reactor's: the listener's readiness makes this reactor call
  // acceptor->AcceptBatch(*this) on its thread, until UnwatchListener; the other reactors watch
  // it too. Either is fine when already done.
  virtual Error WatchListener(int listen_fd, Acceptor* acceptor) = 0;
  virtual void UnwatchListener(int listen_fd) = 0;
  // Any thread: whether the event source still holds the listener after UnwatchListener (an
  // io_uring accept or poll not ended yet keeps the socket alive, and bound, past its close).
  virtual bool HoldsListener() const { return false; }

  // Any thread, when the server stops. BeginStop first: from then on every answer decides its
  // "Connection: close" as a stopping connection does (connection_core.h). WindDown then asks
  // the loop to put each of its connections on that road, closing the idle ones at once.
  void BeginStop() { resources_.BeginStop(); }
  virtual void WindDown() = 0;
  bool stopping() const { return resources_.stopping(); }

  // Any thread: asks this reactor to close up to `count` of its held connections of
  // `standing`, and then to accept what is queued.
  void AskToReclaim(Standing standing, size_t count);
  // Any thread, while allocations are failing: asks this reactor to free the blocks its pool
  // keeps for reuse, down to its reserve (ReactorResources::kPrefilledBlocks), on its own thread.
  void AskToReleaseSpareBlocks() {
    if (!release_asked_.exchange(true, std::memory_order_relaxed)) Wake();
  }
  // Any thread: whether a request to reclaim connections of `standing` is waiting.
  bool reclaim_pending(Standing standing) const {
    return reclaim_asked_[static_cast<size_t>(standing)].load(std::memory_order_relaxed) != 0;
  }
  // Before held connections are closed to make room: the backend first finishes what is already
  // due (bytes received, answers sent), so that a connection whose request has arrived is served
  // rather than taken as a fresh head, and one whose answer went out counts as idle. The epoll
  // backend has nothing due then: it serves each socket as it accepts it.
  virtual void CatchUp() {}
  // Closes up to `count` held connections of `standing` that began waiting at `not_after_us` or
  // before (the slowest bodies first, the longest waiting first otherwise). Returns how many it
  // closed.
  size_t Reclaim(Standing standing, size_t count, int64_t not_after_us = INT64_MAX);

  const HeldConnections& held() const { return resources_.held(); }
  HeldConnections& held() { return resources_.held(); }
  EngineNotices& notices() { return resources_.notices(); }
  ReactorResources& resources() { return resources_; }
  // The "Date" text of the current wake-up.
  std::string_view date() const { return resources_.date(); }

  // Any thread: the connections this reactor holds, and one more opened for it.
  size_t connections() const { return connections_.load(std::memory_order_relaxed); }
  void CountConnection() { connections_.fetch_add(1, std::memory_order_relaxed); }
  // The index of the next peer to compare loads with, rotating.
  size_t NextPeerTurn() { return peer_turn_++; }
  // A connection of this reactor closed its socket.
  void OnConnectionClosed() {
    connections_.fetch_sub(1, std::memory_order_relaxed);
    open_connections_.fetch_sub(1, std::memory_order_release);
  }

 protected:
  // Any thread: makes the loop look at its requests (hand-overs, reclamation, stop, end).
  virtual void Wake() = 0;
  // Closes a held connection of this reactor without a word.
  virtual void AbortHeld(HeldEntry& entry) = 0;
  // When asked to (AskToReleaseSpareBlocks): frees what the reactor keeps for reuse beyond its
  // reserve; a backend may give back memory of its own too.
  virtual void ReleaseSpareMemory() { resources().ReleaseSpare(); }
  // Before a connection whose answers wait unread is closed: the close resets it, so that the
  // kernel drops the unsent bytes at once instead of keeping them for a client that does not read.
  static void DiscardUnsentOnClose(int fd);
  // Rebuilds the acceptor's reserve of descriptors if it was spent and descriptors are free.
  void RestoreReserve();

  // After a wake-up: frees the pool's spare blocks when asked to; closes what peers asked for,
  // if room is still wanted, and accepts with it.
  void HandleReclaimRequests();
  // Closes the connections that have lingered for kLingerMs.
  void CloseExpiredLingering();
  // The end of every loop turn, the same for each backend: lingering connections past their time
  // closed, the reserve rebuilt, and while stopping the periodic look at what is still open.
  void FinishTurn();
  // While stopping: every connection of this reactor decides whether it closes now.
  virtual void StopConnections() = 0;
  // How long the loop may wait: until the oldest lingering connection is due (-1: no limit), and
  // while stopping no longer than until the next look at the connections still open.
  int WaitTimeoutMs() const;
  // While stopping, once every kStopSweepMs: true when the connections still open are to be
  // looked at again, so that those idle for the grace time close (connection_core.h).
  bool StopSweepDue();
  static constexpr int kStopSweepMs = 50;

  // The reactor thread, first thing: what its first request needs of thread-local state is set
  // up while memory is at hand (the engine's own, then the thread-start hook's, if any).
  void RunThreadStart() const;

  Acceptor* acceptor() const { return acceptor_.load(std::memory_order_acquire); }
  void set_acceptor(Acceptor* acceptor) { acceptor_.store(acceptor, std::memory_order_release); }

 private:
  std::atomic<size_t>& open_connections_;
  std::atomic<Acceptor*> acceptor_{nullptr};
  alignas(64) std::atomic<size_t> connections_{0};  // peers read it on every accept
  std::array<std::atomic<size_t>, kHeldKinds> reclaim_asked_{};
  std::atomic<bool> release_asked_{false};
  size_t peer_turn_ = 0;
  void (*thread_start_)() = nullptr;
  int64_t last_stop_sweep_us_ = 0;
  ReactorResources resources_;
};

}  // namespace kv::http
