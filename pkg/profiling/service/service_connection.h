// One connection of the profiling service: reads requests with the shared HTTP parser, answers
// each through the profiling endpoints and writes it with the shared response writer, one request
// at a time, until the client closes, a response closes, or a read or write fails.
//
// Runs on the connection's own thread and blocks it for as long as a recording lasts; while a
// recording waits, the socket is watched so that a client that goes away ends the wait early.
//
// While an execution trace records, each connection shows on its thread as a "connection" span
// ending with a "close" instant, and each request as one "request" span from its first byte until
// its answer is written (method, path, status, bytes in and out as args), all in the category
// kServiceTraceCategory; the accept thread adds an "accept" instant per connection. A span that
// began before the recording is left out (a connection opened earlier shows only its later
// requests and its close), so every span in a trace has its true start.
#pragma once

#include <string_view>

#include "pkg/base/unique_fd.h"
#include "pkg/profiling/service/endpoint_source.h"

namespace kv::profiling {

inline constexpr std::string_view kServiceTraceCategory = "pprof";

// Serves `socket` to its end and closes it.
void ServeConnection(UniqueFd socket, ProfilerSource& profiler);

// Watches a connected socket: a wait ends early once the peer has hung up or shut down its side.
class SocketClientWatch final : public ClientWatch {
 public:
  explicit SocketClientWatch(int fd) : fd_(fd) {}
  Error Wait(std::chrono::nanoseconds duration) override;

 private:
  int fd_;
};

}  // namespace kv::profiling
