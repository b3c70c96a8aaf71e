#include "pkg/http/server.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "pkg/http/engine/acceptor.h"
#include "pkg/http/engine/epoll/connection_table.h"
#include "pkg/http/engine/epoll/epoll_reactor.h"
#include "pkg/http/engine/uring/uring_reactor.h"
#include "pkg/http/wire/date_clock.h"

namespace kv::http {
namespace {

// Counts the CPUs the calling thread may run on, not those of the machine: pinned to 2 of 64, it
// gives 2. Any failure falls back to 1, so there is at least one reactor.
unsigned AvailableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

// Descriptor numbers stay below the open-file limit, which only a privileged process can raise
// past its hard value.
size_t DescriptorCapacity() {
  constexpr rlim_t kCeiling = rlim_t{1} << 24;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 65536;
  // The larger of the two limits is taken because the soft one can still be raised to the hard one
  // after the table is sized. An unlimited or huge value is cut to 2^24, 16777216 entries.
  rlim_t most = std::max(limit.rlim_cur, limit.rlim_max);
  if (most == RLIM_INFINITY || most > kCeiling) most = kCeiling;
  return static_cast<size_t>(most);
}

}  // namespace

struct HttpServer::Impl {
  explicit Impl(size_t capacity) : table(capacity) {}
  ~Impl() { reactors.clear(); }  // stop the threads before the tables they read go

  ConnectionTable table;
  std::atomic<size_t> open_connections{0};
  EngineNotices notices;
  std::vector<std::unique_ptr<ServingReactor>> reactors;
  std::unique_ptr<Acceptor> acceptor;
  void (*thread_start)() = nullptr;

  Error StartReactors(const Router& router, unsigned count, Engine engine) {
    for (unsigned i = 0; i < count; ++i) {
      if (engine == Engine::kIoUring) {
        reactors.push_back(std::make_unique<UringReactor>(router, open_connections, notices));
      } else {
        reactors.push_back(std::make_unique<EpollReactor>(router, table, open_connections, notices));
      }
      reactors.back()->set_thread_start(thread_start);
      if (Error error = reactors.back()->Start(); !error.ok()) return error;
    }
    return Error();
  }
};

HttpServer::HttpServer(ServerSettings settings) : settings_(settings) {}

HttpServer::~HttpServer() { delete impl_; }

Error HttpServer::Serve(int listen_fd) {
  {
    std::lock_guard lock(stop_mutex_);
    if (impl_ != nullptr) return Error::Failure("http: Serve called twice");
    if (stop_begun_) return Error();
    if (Error error = StartDateClock(); !error.ok()) return error;
    try {
      impl_ = new Impl(DescriptorCapacity());
      impl_->thread_start = settings_.thread_start;
      unsigned threads = settings_.reactor_threads != 0 ? settings_.reactor_threads : AvailableCpus();
      if (Error error = impl_->StartReactors(router_, threads, settings_.engine); !error.ok()) return error;
      // Accepted sockets inherit this; responses go out whole, so coalescing only adds delay.
      int one = 1;
      setsockopt(listen_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      impl_->acceptor =
          std::make_unique<Acceptor>(listen_fd, settings_.max_connections, impl_->open_connections,
                                     impl_->reactors, impl_->notices, settings_.notice);
    } catch (const std::bad_alloc&) {
      return Error::Failure("http: out of memory while starting to serve");
    }
  }
  return impl_->acceptor->Run();
}

size_t HttpServer::BeginStop(ListenerAtStop listener) {
  std::lock_guard lock(stop_mutex_);
  if (stop_begun_) return 0;
  stop_begun_ = true;
  listener_shut_down_ = listener == ListenerAtStop::kShutDown;
  if (impl_ == nullptr || impl_->acceptor == nullptr) return 0;
  // Stopping first, so that connections taken off the queue below answer as stopping ones; a
  // wind-down before the queue is taken, so that the idle connections close at once and leave
  // their descriptors to it, and one after, so that it finds those taken too.
  // Counted before the first answer that closes: whatever closes from here on is drained.
  size_t open = impl_->open_connections.load(std::memory_order_acquire);
  for (const std::unique_ptr<ServingReactor>& reactor : impl_->reactors) reactor->BeginStop();
  for (const std::unique_ptr<ServingReactor>& reactor : impl_->reactors) reactor->WindDown();
  open += impl_->acceptor->Stop(listener == ListenerAtStop::kShutDown);
  for (const std::unique_ptr<ServingReactor>& reactor : impl_->reactors) reactor->WindDown();
  return open;
}

bool HttpServer::stop_begun() const {
  std::lock_guard lock(stop_mutex_);
  return stop_begun_;
}

bool HttpServer::listener_shut_down() const {
  std::lock_guard lock(stop_mutex_);
  return stop_begun_ && listener_shut_down_;
}

size_t HttpServer::open_connections() const {
  std::lock_guard lock(stop_mutex_);
  return impl_ == nullptr ? 0 : impl_->open_connections.load(std::memory_order_acquire);
}

Result<UniqueFd> ListenTcp4(std::string_view address, int64_t port) {
  std::string where = std::string(address) + ":" + std::to_string(port);
  auto failure = [&](std::string_view message) {
    return Error::Failure("listen tcp4 " + where + ": " + std::string(message));
  };
  if (port < 0 || port > 65535) return failure("invalid port");
  // No address or host name holds a NUL, a control byte or a blank; handed on, the text would
  // end at a NUL (and bind what comes before it) or be asked of a name server.
  for (const char c : address) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return failure(gai_strerror(EAI_NONAME));
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string host(address);
  std::string service = std::to_string(port);
  int status = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (status != 0) {
    return failure(status == EAI_SYSTEM ? ErrnoMessage(errno) : std::string(gai_strerror(status)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return failure(ErrnoMessage(errno));
  int one = 1;
  if (setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return failure(ErrnoMessage(errno));
  }
  if (bind(socket.get(), found->ai_addr, found->ai_addrlen) != 0) return failure(ErrnoMessage(errno));
  // The kernel caps the backlog at net.core.somaxconn.
  if (listen(socket.get(), 65535) != 0) return failure(ErrnoMessage(errno));
  return socket;
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // Raising the soft limit up to the hard one needs no privilege. If the call fails, the old limit
  // stays in force and the caller isn't told.
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace kv::http
