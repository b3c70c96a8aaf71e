#include "pkg/profiling/service/service.h"

#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "pkg/base/error.h"
#include "pkg/base/trace_events.h"
#include "pkg/base/unique_fd.h"
#include "pkg/profiling/profiler/profiler.h"
#include "pkg/profiling/service/endpoint_source.h"
#include "pkg/profiling/service/service_connection.h"
#include "pkg/profiling/service/service_listener.h"
#include "pkg/utils/logger.h"

namespace kv::profiling {
namespace {

constexpr std::string_view kHost = "localhost";
constexpr std::string_view kPort = "6060";

// Failures that say "try again later" rather than "this listener is broken".
bool IsTransient(int error) {
  return error == EINTR || error == ECONNABORTED || error == EMFILE || error == ENFILE || error == ENOBUFS ||
         error == ENOMEM || error == EAGAIN || error == EPROTO;
}

// The listener as StopProfilingService sees it.
struct ServiceState {
  std::mutex mutex;
  int listen_fd = -1;  // while the accept loop runs
  bool stopping = false;
};

ServiceState& State() {
  // Never destroyed: the service thread may still look at it while the process exits.
  static ServiceState* state = new ServiceState();
  return *state;
}

bool Stopping() {
  std::lock_guard lock(State().mutex);
  return State().stopping;
}

// Accepts until accepting fails for good; each connection gets a thread of its own, which owns
// the socket and ends with the connection.
Error AcceptLoop(const UniqueFd& listener) {
  for (;;) {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      if (Stopping()) return Error();
      if (!IsTransient(error))
        return ErrnoError("accept tcp " + ListenerAddress(listener.get()) + ": accept", error);
      // Out of descriptors or memory: give connections in flight a moment to end.
      if (error != EINTR && error != ECONNABORTED)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (trace::Enabled()) trace::Instant("accept", kServiceTraceCategory);
    try {
      std::thread([socket = UniqueFd(fd)]() mutable {
        ::pthread_setname_np(::pthread_self(), "pprof-conn");
        ServeConnection(std::move(socket), RuntimeProfilerSource());
      }).detach();
    } catch (const std::system_error&) {
      // No thread to serve it: the socket closes with the discarded task, the service goes on.
    }
  }
}

void RunService() {
  // Named so that thread dumps and profiles tell the service's threads from the main service's.
  ::pthread_setname_np(::pthread_self(), "pprof-accept");
  Result<UniqueFd> listener = ListenTcp(kHost, kPort);
  Error error = listener.error();
  if (listener.ok()) {
    {
      std::lock_guard lock(State().mutex);
      if (State().stopping) return;
      State().listen_fd = listener->get();
    }
    error = AcceptLoop(*listener);
    std::lock_guard lock(State().mutex);
    State().listen_fd = -1;
  }
  // The service's only log record; it is never fatal for the process. A stop is no failure.
  if (!error.ok() && utils::Logger != nullptr) utils::Logger->Log(utils::kDebugLevel, error.message());
}

}  // namespace

void StartProfilingService() {
  InitProfiler();
  // The service lives as long as the process and is never joined.
  std::thread(RunService).detach();
}

void StopProfilingService() {
  std::lock_guard lock(State().mutex);
  State().stopping = true;
  // A blocked accept returns at once, and connecting clients are refused.
  if (State().listen_fd >= 0) ::shutdown(State().listen_fd, SHUT_RDWR);
}

}  // namespace kv::profiling
