// The epoll floor: the least a server on epoll can do per request. Level-triggered readiness, one
// read and one write per batch of request heads, EPOLLOUT asked for only when a write would block.
// Every thread owns an epoll set and accepts from the shared listener itself (EPOLLEXCLUSIVE wakes
// one of them per connection).
#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/responders/responder.h"
#include "pkg/base/unique_fd.h"

namespace kv::bench {
namespace {

constexpr uint64_t kListenToken = ~uint64_t{0};
constexpr int kMaxEvents = 256;
constexpr size_t kReadSize = 4096;  // the server's input block

struct Connection {
  RequestScanner scanner;
  uint32_t owed = 0;     // answers not yet written
  uint32_t written = 0;  // bytes of the slice in progress already written
  bool open = false;
  bool close_after = false;  // the last owed answer closes the connection
  bool blocked = false;      // waiting for EPOLLOUT
};

class EpollServer {
 public:
  EpollServer(int listen_fd, int epoll_fd) : listen_fd_(listen_fd), epoll_(epoll_fd) {}

  int Run() {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.u64 = kListenToken;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listen_fd_, &event) != 0) return Fail("epoll_ctl");
    epoll_event events[kMaxEvents];
    for (;;) {
      int ready = epoll_wait(epoll_.get(), events, kMaxEvents, -1);
      if (ready < 0 && errno != EINTR) return Fail("epoll_wait");
      for (int i = 0; i < ready; ++i) {
        if (events[i].data.u64 == kListenToken) {
          AcceptAll();
        } else {
          Serve(static_cast<int>(events[i].data.u64), events[i].events);
        }
      }
    }
  }

 private:
  static int Fail(const char* what) {
    std::fprintf(stderr, "epoll-responder: %s: %s\n", what, std::strerror(errno));
    return 1;
  }

  void AcceptAll() {
    for (;;) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;  // EAGAIN, or a client gone before we took it, or descriptors short
      if (static_cast<size_t>(fd) >= connections_.size()) connections_.resize(fd * 2 + 64);
      connections_[fd] = Connection();
      connections_[fd].open = true;
      if (!Watch(fd, EPOLL_CTL_ADD, EPOLLIN)) Close(fd);
    }
  }

  bool Watch(int fd, int op, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = static_cast<uint64_t>(fd);
    return epoll_ctl(epoll_.get(), op, fd, &event) == 0;
  }

  void Serve(int fd, uint32_t events) {
    Connection& c = connections_[fd];
    if (!c.open) return;
    if (c.blocked) {
      if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) Flush(fd, c);
      return;
    }
    ssize_t got = read(fd, input_, sizeof input_);
    if (got < 0 && errno == EAGAIN) return;
    if (got <= 0) return Close(fd);
    RequestScanner::Heads heads = c.scanner.Feed(std::string_view(input_, static_cast<size_t>(got)));
    c.owed += heads.count;
    c.close_after = c.close_after || heads.close;
    Flush(fd, c);
  }

  // Writes what is owed, one write per slice; on a full socket waits for EPOLLOUT.
  void Flush(int fd, Connection& c) {
    answers_.Refresh(time(nullptr));
    while (c.owed > 0) {
      uint32_t n = std::min<uint32_t>(c.owed, CannedAnswers::kMaxRepeat);
      std::string_view slice = answers_.Slice(n, c.close_after && n == c.owed);
      ssize_t put = write(fd, slice.data() + c.written, slice.size() - c.written);
      if (put < 0 && errno != EAGAIN) return Close(fd);
      if (put < 0 || c.written + static_cast<size_t>(put) < slice.size()) {
        if (put > 0) c.written += static_cast<uint32_t>(put);
        if (!c.blocked && !Watch(fd, EPOLL_CTL_MOD, EPOLLOUT)) return Close(fd);
        c.blocked = true;
        return;
      }
      c.written = 0;
      c.owed -= n;
    }
    if (c.close_after) return Close(fd);
    if (c.blocked) {
      c.blocked = false;
      if (!Watch(fd, EPOLL_CTL_MOD, EPOLLIN)) Close(fd);
    }
  }

  void Close(int fd) {
    connections_[fd].open = false;
    close(fd);
  }

  int listen_fd_;
  UniqueFd epoll_;
  CannedAnswers answers_;
  std::vector<Connection> connections_;
  char input_[kReadSize];
};

}  // namespace
}  // namespace kv::bench

int main(int argc, char** argv) {
  using namespace kv::bench;
  ResponderOptions options;
  if (!ParseResponderOptions(argc, argv, options, false)) return 2;
  kv::UniqueFd listener(OpenLoopbackListener(options));
  if (!listener.valid()) return 1;
  return RunServingThreads(ServingThreads(options), [&](unsigned) {
    int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) return 1;
    auto server = std::make_unique<EpollServer>(listener.get(), epoll_fd);
    return server->Run();
  });
}
