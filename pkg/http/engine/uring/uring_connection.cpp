#include "pkg/http/engine/uring/uring_connection.h"

#include <sys/socket.h>

#include "pkg/http/engine/uring/uring_reactor.h"

namespace kv::http {

// Only asked while it decides how to close, or while the server stops. Bytes may be in three
// places: held buffers, completions not handled yet (of this loop turn, or posted meanwhile by a
// submission made in it), and the socket.
bool UringConnection::InputMayWait(bool look) {
  if (held_head_ != kNoBuffer || pending_end_) return true;
  if (receiving() && owner_->ReceivedUnseen(*this)) return true;
  if (!look) return last_full_;
  char next;
  return recv(socket_.get(), &next, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace kv::http
