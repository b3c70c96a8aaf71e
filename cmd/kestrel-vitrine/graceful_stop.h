// The graceful stop of the running program on SIGTERM or SIGINT, and its reload on SIGHUP.
// BlockStopSignals (pkg/base/process_control.h) must already hold for every thread.
#pragma once

#include <thread>

#include "pkg/base/error.h"
#include "pkg/http/server.h"

namespace kv::app {

// What the stop thread needs of the program beyond the server.
struct StopSettings {
  // The listener is held by a service manager too (a socket unit) or was handed over by a
  // previous image: a stop leaves it listening, for the next holder.
  bool listener_shared = false;
  // Reads the settings again as a start with the same arguments would; the failure that start
  // would end with.
  Error (*check_settings)() = nullptr;
  // Executes the program again with the same arguments, handing it the listener; returns only
  // with the failure.
  Error (*execute_again)() = nullptr;
};

// Starts the thread that waits for the control signals.
//
// A stop signal: an info record "stopping" with the signal, and STOPPING=1 to the service
// manager; the profiling service and the web service stop accepting (the listener is shut down,
// unless shared); the web service answers what it is reading or serving and closes its idle
// connections once idle for a moment; the thread waits until every connection has closed, for at
// most 10 s; an info record "stopped" with how many connections closed in that time ("drained")
// and how many were still open ("cut"); the count of log records a stuck reader made the logger
// drop, if any; and the process ends by the signal, with its default action. A second stop signal during the
// wait ends the process at once, by that signal.
//
// SIGHUP: an info record "reloading", and RELOADING=1 to the manager. The settings are read
// again (command line, environment, configuration document); when they would not start the
// program, an error record "reload refused" with the reason, READY=1 again, and serving goes on
// as before. Otherwise the same drain as a stop, with the listener kept listening so that nothing
// is refused meanwhile, an info record "reloaded" with its counts, and the program executes itself
// again, serving the same listener with the new settings (its start-up records follow). A stop
// signal during that drain turns the reload into a stop. `server` must outlive the process.
std::thread StartGracefulStop(http::HttpServer& server, StopSettings settings);

}  // namespace kv::app
