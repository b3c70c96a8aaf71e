// UringConnection: one client socket on an io_uring reactor's ring: the connection core
// (connection_core.h) plus what the ring has outstanding for it. Its fields are the reactor's to
// drive (uring_reactor.h says how bytes move); touched by its reactor's thread only.
#pragma once

#include <cstdint>

#include "pkg/base/unique_fd.h"
#include "pkg/http/core/connection_core.h"

namespace kv::http {

class UringReactor;

// One client socket on a ring. Touched by its reactor's thread only.
class UringConnection : public ConnectionCore {
 public:
  static constexpr uint16_t kNoBuffer = 0xffff;

 private:
  friend class UringReactor;

  // The receive the ring has for the socket.
  enum class Receive : uint8_t {
    kNone,        // none: one is armed when the core takes bytes
    kOneShot,     // one receive outstanding
    kMultishot,   // a multishot receive outstanding, completing for as long as bytes come
    kCancelling,  // its cancellation is submitted; it will still complete
    kStarved,     // it ended for want of provided buffers: armed again when some are back
  };

  bool InputMayWait(bool look) override;
  // A receive is outstanding and will still complete.
  bool receiving() const { return receive_ != Receive::kNone && receive_ != Receive::kStarved; }

  UringReactor* owner_ = nullptr;
  UniqueFd socket_;
  uint32_t slot_ = 0;
  uint32_t generation_ = 0;         // openings of this slot (24 bits in a token)
  uint32_t send_bytes_ = 0;         // of the send in flight (0: none)
  uint64_t receive_batch_ = 0;      // the ring's batch() when the receive was prepared
  uint16_t held_head_ = kNoBuffer;  // received buffers the core has not taken yet, in order
  uint16_t held_tail_ = kNoBuffer;
  uint16_t held_offset_ = 0;  // what the core took of the first of them
  int pending_failure_ = 0;   // a receive failure to report once the held bytes are taken
  Receive receive_ = Receive::kNone;
  bool open_ = false;          // the slot holds a socket
  bool last_full_ = false;     // the last receive filled its buffer: more may be waiting
  bool pending_end_ = false;   // the end of stream, once the held bytes are taken
  bool write_shut_ = false;    // lingering: our side of the stream has ended
  bool linked_close_ = false;  // a close is linked behind the send in flight
  bool close_wanted_ = false;  // to close once the send in flight completes
  bool held_back_ = false;     // a closing answer was sent held back, for the shutdown in Close
};

}  // namespace kv::http
