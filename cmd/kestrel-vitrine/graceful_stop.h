// The graceful stop of the running program, on SIGTERM or SIGINT. BlockStopSignals
// (pkg/base/process_control.h) must already hold for every thread.
#pragma once

#include <thread>

#include "pkg/http/server.h"

namespace kv::app {

// Starts the thread that waits for the first stop signal. Then: an info record "stopping" with
// the signal; the profiling service and the web service stop accepting; the web service answers
// what it is reading or serving and closes its idle connections; the thread waits until every
// connection has closed, for at most 10 s; an info record "stopped" with how many connections
// closed in that time ("drained") and how many were still open ("cut"); the count of log records
// a stuck reader made the logger drop, if any; and the process ends by the signal, with its
// default action. A second stop signal during the wait ends the process at
// once, by that signal. `server` must outlive the process.
std::thread StartGracefulStop(http::HttpServer& server);

}  // namespace kv::app
