#include "pkg/profiling/service/service.h"

#include <pthread.h>

#include <string>
#include <thread>

#include "pkg/base/error.h"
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
  ::pthread_setname_np(::pthread_self(), "pprof-conn");
  ServeConnection(std::move(socket), RuntimeProfilerSource());
}

Error ListenAndServe() {
  Result<UniqueFd> listener = ListenTcp(kHost, kPort);
  if (!listener.ok()) return listener.error();
  // Never destroyed: the connections still open when accepting fails are served to their end,
  // and the process's exit must not wait for them.
  auto* pool = new ConnectionPool(kMaxServiceConnections, ServeOnPoolThread);
  return AcceptConnections(*listener, *pool);
}

void RunService() {
  ::pthread_setname_np(::pthread_self(), "pprof-accept");
  const Error error = ListenAndServe();
  // The service's only log record; it is never fatal for the process.
  if (utils::Logger != nullptr) utils::Logger->Log(utils::kDebugLevel, error.message());
}

}  // namespace

void StartProfilingService(ValueRedactor redact_command_line) {
  InitProfiler();
  SetCommandLineRedactor(redact_command_line);
  // The service lives as long as the process and is never joined.
  std::thread(RunService).detach();
}

}  // namespace kv::profiling
