// Connection: one client socket served through an epoll set; it moves the bytes of its
// ConnectionCore (connection_core.h), which holds the whole of the HTTP behaviour.
//
// Reads go straight into the room the core offers (no copy); a read that fills the room says
// more may be waiting, a shorter one says the socket is dry, and edge-triggered epoll reports the
// next arrival, so no read is spent on EAGAIN in the common case. The core's output goes out in
// one send per answer batch; a send that would block arms EPOLLOUT (once per connection) and
// pauses reading until the output drains. A closing answer the core decides to linger after is
// followed by a shutdown of the write side, and what still arrives is read onto the stack and
// dropped (the core keeps the budget; the reactor closes after ReactorResources::kLingerMs).
//
// Threads: the reactor thread that accepted the socket calls Open on a free slot, then serves
// it at once or hands it over to a peer reactor; from then on only the owner's thread touches
// the connection, until it closes the socket and frees the slot. The owner pointer carries the
// hand-over (release on publish, acquire on every event).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "pkg/base/unique_fd.h"
#include "pkg/http/core/connection_core.h"

namespace kv::http {

class EpollReactor;

class EpollConnection : public ConnectionCore {
 public:
  EpollConnection() = default;

  // Accepting thread, on a free slot: takes ownership of `socket` for `reactor`.
  void Open(UniqueFd socket, EpollReactor* reactor);

  // The reactor that owns this slot, or null when the slot is free.
  EpollReactor* owner() const { return owner_.load(std::memory_order_acquire); }

  // Owner's thread: handles the epoll events of the socket.
  void OnEvents(uint32_t events);

  // Owner's thread (or the accepting thread before handing over): closes without a word.
  void Abort() { CloseSocket(); }

  // Owner's thread, once the server stops: see ConnectionCore::OnStop.
  void OnStop();

  int fd() const { return socket_.get(); }
  // The epoll token of this opening of the slot: the descriptor and the opening's number, so
  // that an event of a closed connection is never taken for one of its successor.
  uint64_t token() const { return uint64_t{generation_} << 32 | static_cast<uint32_t>(fd()); }

 private:
  friend class EpollReactor;  // links handed-over connections through handed_next_

  bool InputMayWait(bool look) override;
  // Does what the core wishes until the socket is dry, its write blocks or it is closed.
  void Drive();
  bool SendOutput(bool closing);
  bool ReadInput();
  bool DrainLingering();
  void ArmWritable();
  void CloseSocket();

  // The flags first: they fit behind the core's last fields.
  bool read_more_ = false;       // the socket may hold bytes not yet read
  bool peer_shut_ = false;       // epoll reported the client's shutdown; a short read reaches it
  bool write_blocked_ = false;   // output is pending and the socket was full
  bool writable_armed_ = false;  // EPOLLOUT is in the epoll set
  bool write_shut_ = false;      // our side of the stream has ended (lingering)
  bool held_back_ = false;       // the last send held a closing answer back for the end of stream
  std::atomic<EpollReactor*> owner_{nullptr};
  EpollConnection* handed_next_ = nullptr;  // the next in the owner's inbox while handed over
  // Opened for a reactor by another thread and not taken from its inbox yet: the owner's walk
  // over its connections (a stop) leaves it alone until it takes it. Set before Open publishes
  // the owner, so a reactor that sees itself as the owner sees this too.
  std::atomic<bool> in_inbox_{false};
  UniqueFd socket_;
  uint32_t generation_ = 0;  // openings of this slot (wraps)
};

}  // namespace kv::http
