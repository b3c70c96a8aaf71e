#include "cmd/kestrel-vitrine/graceful_stop.h"

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "pkg/base/process_control.h"
#include "pkg/profiling/service/service.h"
#include "pkg/utils/logger.h"

namespace kv::app {
namespace {

constexpr auto kGraceTime = std::chrono::seconds(10);
// How often the wait looks at the connection count; a second signal ends the wait at once.
constexpr auto kCountInterval = std::chrono::milliseconds(20);

// Whatever the log reader missed is counted in the last record (or on standard error).
[[noreturn]] void End(int signal) {
  utils::Logger->ReportDropped();
  EndBySignal(signal);
}

[[noreturn]] void StopOnSignal(http::HttpServer& server) {
  const int signal = WaitForStopSignal();
  const auto deadline = std::chrono::steady_clock::now() + kGraceTime;
  utils::Logger->Log(utils::kInfoLevel, "stopping", {{"signal", std::string(StopSignalName(signal))}});
  // The web service first: from here on its answers close, so whoever sees the profiling port
  // closed already gets closing answers, and a slow profiling stop delays no drain.
  const size_t open = server.BeginStop();
  profiling::StopProfilingService();
  while (server.open_connections() > 0 && std::chrono::steady_clock::now() < deadline) {
    if (const int again = WaitForStopSignalFor(kCountInterval); again != 0) End(again);
  }
  const size_t cut = server.open_connections();
  utils::Logger->Log(utils::kInfoLevel, "stopped",
                     {{"drained", static_cast<int64_t>(open > cut ? open - cut : 0)},
                      {"cut", static_cast<int64_t>(cut)}});
  End(signal);
}

}  // namespace

std::thread StartGracefulStop(http::HttpServer& server) {
  return std::thread([&server] {
    ::pthread_setname_np(::pthread_self(), "graceful-stop");
    StopOnSignal(server);
  });
}

}  // namespace kv::app
