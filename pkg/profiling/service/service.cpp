#include "pkg/profiling/service/service.h"

#include <sys/socket.h>

#include <mutex>
#include <string>
#include <thread>

#include "pkg/base/error.h"
#include "pkg/base/thread_name.h"
#include "pkg/base/unique_fd.h"
#include "pkg/profiling/profiler/profiler.h"
#include "pkg/profiling/service/connection_pool.h"
#include "pkg/profiling/service/endpoint_source.h"
#include "pkg/profiling/service/service_connection.h"
#include "pkg/profiling/service/service_listener.h"
#include "pkg/utils/logger.h"

namespace kv::profiling {
namespace {

constexpr std::string_view kHost = "localhost";
constexpr std::string_view kPort = "6060";

void ServeOnPoolThread(UniqueFd socket) {
  // Named so that thread dumps and profiles tell the service's threads from the main service's.
  NameCurrentThread("pprof-conn");
  ServeConnection(std::move(socket), RuntimeProfilerSource());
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

Error ListenAndServe() {
  Result<UniqueFd> listener = ListenTcp(kHost, kPort);
  if (!listener.ok()) return listener.error();
  {
    std::lock_guard lock(State().mutex);
    if (State().stopping) return Error();
    State().listen_fd = listener->get();
  }
  // Never destroyed: the connections still open when accepting ends are served to their end,
  // and the process's exit must not wait for them.
  auto* pool = new ConnectionPool(kMaxServiceConnections, ServeOnPoolThread);
  Error error = AcceptConnections(*listener, *pool);
  std::lock_guard lock(State().mutex);
  State().listen_fd = -1;
  // A stop shuts the listener down, which ends accepting with a failure that is none.
  return State().stopping ? Error() : error;
}

void RunService() {
  NameCurrentThread("pprof-accept");
  const Error error = ListenAndServe();
  // The service's only log record; it is never fatal for the process. A stop is no failure.
  if (!error.ok() && utils::Logger != nullptr) utils::Logger->Log(utils::kDebugLevel, error.message());
}

}  // namespace

void StartProfilingService(ValueRedactor redact_command_line) {
  InitProfiler();
  SetCommandLineRedactor(redact_command_line);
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
