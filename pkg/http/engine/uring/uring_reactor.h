// UringReactor: one event-loop thread that owns an io_uring ring (uring_ring.h) and every
// connection on it (the io_uring backend of the engine; the HTTP behaviour is the connection
// core's, connection_core.h).
//
// How bytes move:
// - A new connection's first receive is one-shot: a client that asks to close after one answer
//   never has a multishot receive to cancel. Once it stays open, one multishot receive delivers
//   whatever arrives. Receives draw from the ring's provided buffers (2 KiB each): the core
//   consumes the bytes where they are and each buffer goes back to the kernel at once, so an idle
//   connection holds none. Bytes the core cannot take yet stay in their buffers, in order, and
//   the multishot receive is cancelled until the core wants input again, so that a client that
//   sends without reading cannot take the buffers of everyone else. When the buffers run dry
//   (ENOBUFS) the receive is armed again once some are back.
// - Sends are prepared while completions are handled and go to the kernel together with the next
//   wait: one io_uring_enter per loop turn for all connections. A short send is followed by one
//   for the rest. A closing answer is sent whole (MSG_WAITALL) and held back in the socket
//   (MSG_MORE) until the end of stream goes with it on one segment (the client reads both and
//   closes after us, keeping no TIME_WAIT for its next connects to search past): on a
//   connection with no receive outstanding, outside a stop, the close linked behind the send
//   sends it, and the socket is released as soon as the answer is out; otherwise a shutdown(2)
//   on this thread once the send completes, then the close.
// - Every other close is a close(2) on this thread once no send is in flight (the kernel may
//   still be reading the output), with the outstanding receive cancelled: a buffer it still
//   delivers is handed back, and a completion of a closed connection is told apart from its
//   slot's next by the slot's generation.
// - Lingering after a closing answer: the write side is shut, and what still arrives is given to
//   the core, which drops it, until the client's end of stream or the budget; kLingerMs bound it.
//
// Accepting: a single reactor's ring holds a multishot accept on the listener (several reactors
// hold a few one-shot accepts each, armed again as they complete, which the kernel serves in
// turn), and the
// sockets it delivers go to the acceptor (acceptor.h, TakeAccepted) after the turn's completions, a batch a
// turn, which counts and places them (the cap, the reserve's 503). Where an accept fails for want
// of descriptors, the reactor polls the listener instead (exclusively, one reactor woken) and a
// ready listener calls AcceptBatch (accept4, with the acceptor's reserve, 503 and reclamation),
// the latter until a batch finds the queue empty. A socket accepted after the listener was
// unwatched (a pause, a stop) is placed like any other; one still on its way when the loop ends is
// closed. Peers' requests for reclamation are handled after the turn's completions too, so that no
// accept runs while the completion queue is being walked. Before reclamation closes anything the
// reactor catches up (CatchUp): a connection accepted in the same batch has only a receive
// queued, and would otherwise be taken as a fresh head with its request unread, where the epoll
// backend would have answered it. A connection placed on this reactor by another thread reaches
// it through an inbox, and the loop is woken through an eventfd read by the ring. Connection slots are this
// reactor's own, indexed by slot number, so a descriptor number the kernel hands out again while
// an old socket is still being closed never meets its predecessor's slot.
//
// The ring is set up on the reactor's thread, its single issuer: Start waits for that.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/unique_fd.h"
#include "pkg/http/engine/serving_reactor.h"
#include "pkg/http/engine/uring/uring_connection.h"
#include "pkg/http/engine/uring/uring_ring.h"

namespace kv::http {

class UringReactor : public ServingReactor {
 public:
  UringReactor(const Router& router, std::atomic<size_t>& open_connections, EngineNotices& notices);
  ~UringReactor() override;  // stops the thread and closes the connections it still owns

  Error Start() override;
  bool Adopt(UniqueFd& socket, bool own_thread) override;
  bool AdoptRefused(UniqueFd& socket) override;
  Error WatchListener(int listen_fd, Acceptor* acceptor) override;
  void UnwatchListener(int listen_fd) override;
  void WindDown() override;
  bool HoldsListener() const override { return listener_held_.load(std::memory_order_acquire); }

  // Reactor thread, for its connections: whether a receive completion with bytes for `c` waits
  // among those of this loop turn not handled yet.
  bool ReceivedUnseen(const UringConnection& c) const;

  // Submits what is queued and handles what completes, twice: the first receive of a connection
  // just accepted completes with the bytes already there and is answered, and the second round
  // sends the answer. Not while completions are being handled.
  void CatchUp() override;

  // What the ring was given at setup (valid once Start succeeded).
  UringTaskRunning task_running() const { return task_running_; }

 protected:
  void Wake() override;
  void AbortHeld(HeldEntry& entry) override;
  void ReleaseSpareMemory() override;

 private:
  enum class Op : uint8_t { kReceive = 1, kSend, kClose, kCancel, kWake, kListen, kAccept };

  Error SetUp();
  void Loop();
  unsigned HandleCompletions();
  void Complete(const io_uring_cqe& cqe);
  void OnWake();
  void OnListenerReady(int res);
  void OnAccepted(const io_uring_cqe& cqe);
  void PlaceAccepted();
  void AcceptReady();
  void ArmListener();
  void CancelListener();
  void CloseAccepted();
  void ArmWake();
  void TakeHandedOver();
  void StopConnections() override;
  void CloseAll();
  void RearmStarved();
  template <typename Visit>
  void ForEachOpen(Visit visit);

  UringConnection* OpenSlot(UniqueFd socket);
  UringConnection* SlotOf(uint64_t token);
  static uint64_t Token(Op op, const UringConnection& connection);

  // The connection's side of the loop.
  void Drive(UringConnection& c);
  bool FeedHeld(UringConnection& c);
  void Hold(UringConnection& c, uint16_t id, uint16_t size, uint16_t offset);
  void GiveHeld(UringConnection& c);
  void ArmReceive(UringConnection& c, bool multishot);
  void CancelReceive(UringConnection& c);
  void SubmitSend(UringConnection& c, const ConnectionCore::Wishes& wishes);
  void OnReceived(UringConnection& c, const io_uring_cqe& cqe);
  void OnSent(UringConnection& c, int res);
  void OnLinkedClose(UringConnection& c, int res);
  void Close(UringConnection& c);
  void FreeSlot(UringConnection& c);

  std::unique_ptr<UringRing> ring_;
  std::unique_ptr<ProvidedBuffers> buffers_;
  // Per provided buffer: the next held buffer of the same connection, and its byte count.
  std::vector<uint16_t> held_next_;
  std::vector<uint16_t> held_size_;
  UringTaskRunning task_running_ = UringTaskRunning::kPlain;

  // Slots in chunks that never move; free slot numbers on a stack.
  static constexpr size_t kChunkSlots = 1024;
  std::vector<std::unique_ptr<UringConnection[]>> chunks_;
  std::vector<uint32_t> free_slots_;
  std::vector<uint64_t> starved_;  // receive tokens waiting for buffers

  // Sockets placed here by other threads, guarded by inbox_mutex_ (rare: load balancing and the
  // stop). Room is reserved up front; a full inbox refuses.
  std::mutex inbox_mutex_;
  std::vector<int> inbox_;
  std::vector<int> taking_;  // this thread's copy of the inbox while it opens them

  UniqueFd wake_;                           // an eventfd: other threads ask the loop to look at its requests
  uint64_t wake_value_ = 0;                 // where the ring reads it
  std::atomic<int> listen_fd_{-1};          // the listener to accept from, or -1
  int polled_fd_ = -1;                      // the listener with an accept or a poll outstanding
  std::atomic<bool> listener_held_{false};  // polled_fd_ >= 0, for other threads
  bool listen_multishot_ = false;           // that is an accept (multishot, or several one-shot)
  unsigned accepts_out_ = 0;                // accepts outstanding on polled_fd_
  bool listen_cancelling_ = false;
  // The multishot accept failed for want of descriptors (or for any reason but a passing one):
  // the listener is polled and the acceptor accepts, with its reserve and its pressure handling,
  // until it finds the queue empty with a descriptor to spare.
  bool accept_polling_ = false;
  std::vector<int> accepted_;              // sockets accepted, to be placed after the turn
  size_t accepted_next_ = 0;               // the first of them not placed yet
  bool listener_ready_ = false;            // its poll completed this turn
  bool woken_ = false;                     // the wake-up read completed this turn
  bool in_completions_ = false;            // HandleCompletions is walking the queue
  bool catching_up_ = false;               // CatchUp is running
  std::atomic<bool> ending_{false};        // leave the loop
  std::atomic<bool> winding_down_{false};  // put every connection on the road of a stop
  std::thread thread_;
};

}  // namespace kv::http
