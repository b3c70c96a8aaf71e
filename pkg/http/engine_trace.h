// The engine's execution-trace sites: what a trace of the web service shows, and the one span
// helper they share.
//
// Events, all of category kEngineTraceCategory:
//   "accept"  instant, accept thread: a socket was accepted (also one answered with the 503).
//   "read"    span, reactor thread: one recv of request bytes (heads and bodies).
//   "handle"  span, reactor thread: one request dispatched to the router and its answer written
//             into the output block.
//   "write"   span, reactor thread: one send of the pending output, the answers of a batch.
//   "close"   instant, the closing thread (the reactor's, or the accept thread's when a hand-over
//             failed): the connection's socket is closed.
//
// While no trace is recording, a site costs one relaxed atomic load (and a span, the compare of a
// local at its end); nothing allocates. A span that began before the recording did is left out,
// so every span written has its true start.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "pkg/base/trace_events.h"

namespace kv::http {

inline constexpr std::string_view kEngineTraceCategory = "http";

// A span on the calling thread, written as one complete event when the scope ends. It keeps
// errno, so it may wrap a system call whose failure the caller reads afterwards.
class TraceSpan {
 public:
  explicit TraceSpan(std::string_view name) : name_(name) {
    if (trace::Enabled()) start_ns_ = trace::NowNanos();
  }
  ~TraceSpan() {
    if (start_ns_ != 0) {
      int saved = errno;
      trace::Complete(name_, start_ns_, kEngineTraceCategory);
      errno = saved;
    }
  }
  TraceSpan(const TraceSpan&) = delete;
  TraceSpan& operator=(const TraceSpan&) = delete;

 private:
  std::string_view name_;
  int64_t start_ns_ = 0;
};

// A point event on the calling thread.
inline void TraceInstant(std::string_view name) {
  if (trace::Enabled()) trace::Instant(name, kEngineTraceCategory);
}

}  // namespace kv::http
