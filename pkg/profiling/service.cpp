#include "pkg/profiling/service.h"

#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "pkg/base/error.h"
#include "pkg/base/trace_events.h"
#include "pkg/base/unique_fd.h"
#include "pkg/http/date_clock.h"
#include "pkg/http/service_unavailable.h"
#include "pkg/profiling/endpoint_source.h"
#include "pkg/profiling/profiler.h"
#include "pkg/profiling/service_connection.h"
#include "pkg/profiling/service_listener.h"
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

// Accepts until accepting fails for good; each connection gets a thread of its own, which owns
// the socket and ends with the connection.
Error AcceptLoop(const UniqueFd& listener) {
  for (;;) {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      if (!IsTransient(error))
        return ErrnoError("accept tcp " + ListenerAddress(listener.get()) + ": accept", error);
      // Out of descriptors or memory: give connections in flight a moment to end.
      if (error != EINTR && error != ECONNABORTED)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (trace::Enabled()) trace::Instant("accept", kServiceTraceCategory);
    UniqueFd socket(fd);
    try {
      // The thread owns the descriptor from its start; until then this one does.
      std::thread([raw = socket.get()] {
        ::pthread_setname_np(::pthread_self(), "pprof-conn");
        ServeConnection(UniqueFd(raw), RuntimeProfilerSource());
      }).detach();
      static_cast<void>(socket.release());
    } catch (const std::exception&) {
      // No thread (or no memory) to serve it: it gets the 503 and closes, the service goes on.
      char date[http::kHttpDateSize];
      http::CopyHttpDate(date);
      http::SendServiceUnavailable(socket.get(), std::string_view(date, sizeof date),
                                   http::Unavailable::kOutOfMemory);
    }
  }
}

void RunService() {
  // Named so that thread dumps and profiles tell the service's threads from the main service's.
  ::pthread_setname_np(::pthread_self(), "pprof-accept");
  Result<UniqueFd> listener = ListenTcp(kHost, kPort);
  Error error = listener.ok() ? AcceptLoop(*listener) : listener.error();
  // The service's only log record; it is never fatal for the process.
  if (utils::Logger != nullptr) utils::Logger->Log(utils::kDebugLevel, error.message());
}

}  // namespace

void StartProfilingService() {
  InitProfiler();
  // The service lives as long as the process and is never joined.
  std::thread(RunService).detach();
}

}  // namespace kv::profiling
