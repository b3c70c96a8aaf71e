#include "pkg/http/engine/epoll/epoll_connection.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <span>
#include <utility>

#include "pkg/http/engine/epoll/epoll_reactor.h"

namespace kv::http {

void EpollConnection::Open(UniqueFd socket, EpollReactor* reactor) {
  // The slot's last owner cleared the owner (release) before closing the descriptor number now
  // reused, perhaps on another reactor: this load orders its writes to the slot before ours.
  [[maybe_unused]] EpollReactor* previous = owner_.load(std::memory_order_acquire);
  socket_ = std::move(socket);
  ++generation_;
  // The request is often already there when the socket is accepted.
  read_more_ = true;
  peer_shut_ = false;
  write_blocked_ = false;
  writable_armed_ = false;
  write_shut_ = false;
  held_back_ = false;
  Start(reactor->resources());
  owner_.store(reactor, std::memory_order_release);
}

void EpollConnection::OnEvents(uint32_t events) {
  // Edge-triggered: an input edge while the output is blocked must not be forgotten.
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) read_more_ = true;
  // The end of stream rides on the same edge as the last bytes: a short read that drains them
  // gets no further event, so the shutdown must be remembered now.
  if (events & (EPOLLRDHUP | EPOLLHUP)) peer_shut_ = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) write_blocked_ = false;
  Drive();
}

void EpollConnection::OnStop() {
  if (!started()) return;
  ConnectionCore::OnStop();
  Drive();
}

void EpollConnection::Drive() {
  for (;;) {
    Wishes wishes = this->wishes();
    if (wishes.close_now) break;
    if (wishes.output) {
      if (write_blocked_ || !SendOutput(wishes.after_output == After::kClose)) break;
      continue;
    }
    if (wishes.lingering) {
      if (!write_shut_) {
        // Send the end of stream now, keep reading until the client's.
        shutdown(socket_.get(), SHUT_WR);
        write_shut_ = true;
      }
      if (!DrainLingering()) break;
      continue;
    }
    if (!wishes.input || !read_more_ || !ReadInput()) break;
  }
  if (!closed()) Settle();
  if (closed()) CloseSocket();
}

// One send of what is pending. False when the socket is full (the rest waits for EPOLLOUT).
// A closing answer is held back (MSG_MORE) for the shutdown or close that follows it, so it
// leaves with the end of stream in one segment: the client reads both at once and closes after
// us, keeping no TIME_WAIT of its own for its next connects to search past.
bool EpollConnection::SendOutput(bool closing) {
  std::string_view output = Output();
  ssize_t sent = send(socket_.get(), output.data(), output.size(), MSG_NOSIGNAL | (closing ? MSG_MORE : 0));
  if (sent > 0) {
    held_back_ = closing;
    OnSent(static_cast<size_t>(sent));
    return true;
  }
  if (sent < 0 && errno == EINTR) return true;
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    write_blocked_ = true;
    ArmWritable();
    return false;
  }
  OnSendFailure(sent < 0 ? errno : EPIPE);
  return true;
}

// One read into the core's room. False when the socket is dry or no room is offered.
bool EpollConnection::ReadInput() {
  std::span<char> room = InputRoom();
  // No room when taking it failed: the core then has an answer or a close to carry out.
  if (room.empty()) return !wishes().input;
  ssize_t got = recv(socket_.get(), room.data(), room.size(), 0);
  if (got > 0) {
    read_more_ = static_cast<size_t>(got) == room.size();
    OnReceived(static_cast<size_t>(got));
    if (!read_more_ && peer_shut_) OnEndOfStream();
    return true;
  }
  if (got == 0) {
    read_more_ = false;
    OnEndOfStream();
    return true;
  }
  if (errno == EINTR) return true;
  read_more_ = false;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
  OnReceiveFailure(errno);
  return true;
}

// Reads and drops what the client still sends. False when the socket is dry.
bool EpollConnection::DrainLingering() {
  // On the stack: dropping bytes needs no memory, even when an allocation has just failed.
  char scratch[BufferPool::kBlockSize];
  for (;;) {
    ssize_t got = recv(socket_.get(), scratch, sizeof scratch, 0);
    if (got > 0) {
      Consume(std::string_view(scratch, static_cast<size_t>(got)));
      if (closed()) return true;
      continue;
    }
    if (got == 0) {
      OnEndOfStream();
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    OnReceiveFailure(errno);
    return true;
  }
}

bool EpollConnection::InputMayWait(bool look) {
  if (!look) return read_more_;
  // A look at the socket costs a system call, paid only while the server stops.
  char next;
  if (recv(socket_.get(), &next, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return false;
  read_more_ = true;
  return true;
}

// The socket joins the set for reads only, so most connections never pay for EPOLLOUT; the
// first blocked write adds it, and edge triggering keeps it quiet until the socket drains again.
void EpollConnection::ArmWritable() {
  if (writable_armed_) return;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.u64 = token();
  int epoll_fd = owner_.load(std::memory_order_relaxed)->epoll_fd();
  // A socket served straight from its accept joins the set only now, when its write blocks.
  if (epoll_ctl(epoll_fd, EPOLL_CTL_MOD, socket_.get(), &event) != 0 &&
      (errno != ENOENT || epoll_ctl(epoll_fd, EPOLL_CTL_ADD, socket_.get(), &event) != 0)) {
    OnSendFailure(errno);
    return;
  }
  writable_armed_ = true;
}

void EpollConnection::CloseSocket() {
  EpollReactor* reactor = owner_.load(std::memory_order_relaxed);
  if (reactor == nullptr) return;
  // Before the descriptor goes: a client that sees the end of stream finds the event recorded.
  Release();
  // The slot is free once the owner is cleared; the descriptor number can be reused only after
  // the close, so the accept thread never sees the slot half-released.
  // A close that finds unread input resets the connection and drops what is held back; the
  // shutdown sends it first.
  if (held_back_ && !write_shut_) shutdown(socket_.get(), SHUT_WR);
  UniqueFd socket = std::move(socket_);
  owner_.store(nullptr, std::memory_order_release);
  socket.reset();
  reactor->OnConnectionClosed();
}

}  // namespace kv::http
