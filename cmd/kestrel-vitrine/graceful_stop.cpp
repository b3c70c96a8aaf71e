#include "cmd/kestrel-vitrine/graceful_stop.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "cmd/kestrel-vitrine/app.h"
#include "pkg/base/process_control.h"
#include "pkg/base/service_manager.h"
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

struct Drained {
  int64_t drained = 0;
  int64_t cut = 0;
  int stop_signal = 0;  // a stop signal that came during a reload's drain
};

// Stops accepting and waits for the open connections to close, for at most kGraceTime. During a
// stop (`stop_signal` set) another stop signal ends the process at once; during a reload the first
// one is kept for the caller and a second ends the process. SIGHUP meanwhile is ignored.
Drained Drain(http::HttpServer& server, bool keep_listening, int stop_signal) {
  const auto deadline = std::chrono::steady_clock::now() + kGraceTime;
  // The web service first: from here on its answers close, so whoever sees the profiling port
  // closed already gets closing answers, and a slow profiling stop delays no drain.
  const size_t open = server.BeginStop(keep_listening ? http::HttpServer::ListenerAtStop::kKeepListening
                                                      : http::HttpServer::ListenerAtStop::kShutDown);
  profiling::StopProfilingService();
  Drained result;
  while (server.open_connections() > 0 && std::chrono::steady_clock::now() < deadline) {
    const int again = WaitForStopSignalFor(kCountInterval);
    if (again == 0 || again == SIGHUP) continue;
    if (stop_signal != 0 || result.stop_signal != 0) End(again);
    result.stop_signal = again;
  }
  const size_t cut = server.open_connections();
  result.drained = static_cast<int64_t>(open > cut ? open - cut : 0);
  result.cut = static_cast<int64_t>(cut);
  return result;
}

void Notify(const std::string& state) { (void)NotifyServiceManager(state); }

[[noreturn]] void Stop(http::HttpServer& server, const StopSettings& settings, int signal) {
  const std::string name(StopSignalName(signal));
  utils::Logger->Log(utils::kInfoLevel, "stopping", {{"signal", name}});
  Notify("STOPPING=1\nSTATUS=stopping on " + name + ": answering the open connections");
  const Drained done = Drain(server, settings.listener_shared, signal);
  utils::Logger->Log(utils::kInfoLevel, "stopped", {{"drained", done.drained}, {"cut", done.cut}});
  Notify("STATUS=stopped: " + std::to_string(done.drained) + " connections drained, " +
         std::to_string(done.cut) + " cut");
  End(signal);
}

// Returns when the reload was refused and serving goes on; otherwise the process executes
// itself again, or ends.
void Reload(http::HttpServer& server, const StopSettings& settings) {
  utils::Logger->Log(utils::kInfoLevel, "reloading", {{"signal", std::string("SIGHUP")}});
  Notify("RELOADING=1\nSTATUS=reloading: reading the settings again");
  if (const Error refused = settings.check_settings(); !refused.ok()) {
    utils::Logger->Log(utils::kErrorLevel, "reload refused", {{"error", std::string(refused.message())}});
    Notify("READY=1\nSTATUS=serving; the last reload was refused: " + std::string(refused.message()));
    return;
  }
  const Drained done = Drain(server, true, 0);
  if (done.stop_signal != 0) {
    utils::Logger->Log(utils::kInfoLevel, "stopped", {{"drained", done.drained}, {"cut", done.cut}});
    End(done.stop_signal);
  }
  utils::Logger->Log(utils::kInfoLevel, "reloaded", {{"drained", done.drained}, {"cut", done.cut}});
  Notify("STATUS=reloading: starting again with the new settings");
  utils::Logger->ReportDropped();  // the next image starts counting afresh
  const Error failed = settings.execute_again();
  // Nothing accepts any more: the process ends, and a service manager starts it afresh.
  utils::LogFatalDefaultFormat(kProgramName, "reload", failed, "execve");
}

[[noreturn]] void ServeSignals(http::HttpServer& server, const StopSettings& settings) {
  for (;;) {
    const int signal = WaitForStopSignal();
    if (signal != SIGHUP) Stop(server, settings, signal);
    Reload(server, settings);
  }
}

}  // namespace

std::thread StartGracefulStop(http::HttpServer& server, StopSettings settings) {
  return std::thread([&server, settings] {
    ::pthread_setname_np(::pthread_self(), "graceful-stop");
    ServeSignals(server, settings);
  });
}

}  // namespace kv::app
