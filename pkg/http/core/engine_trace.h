// The engine's execution-trace sites: what a trace of the web service shows.
//
// Events, all of category kEngineTraceCategory:
//   "accept"   instant, the accepting reactor thread: a socket was accepted (also one answered
//              with the 503).
//   "request"  span, reactor thread: one request, from its dispatch to the router until its
//              answer is in the output, with its method, path (without the query), status and
//              bytes in (head and body) and out (the whole response) as args. One event per
//              request, so that a trace of a busy server stays small.
//   "close"    instant, the closing thread (the reactor's, or the accepting one's when a
//              hand-over failed): the connection's socket is closed.
//
// While no trace is recording, a site costs one relaxed atomic load and its branch; nothing
// allocates. A span that began before the recording did is left out, so every span written has
// its true start.
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/base/trace_events.h"
#include "pkg/http/wire/request_parser.h"

namespace kv::http {

inline constexpr std::string_view kEngineTraceCategory = "http";

// The "request" event of `head`, answered with `status` (0: 200), handled since start_ns.
inline void TraceRequest(int64_t start_ns, const RequestHead& head, int status, uint64_t bytes_in,
                         uint64_t bytes_out) {
  std::string_view path = head.target.substr(0, head.target.find('?'));
  trace::Request(start_ns, kEngineTraceCategory,
                 {.method = head.method,
                  .path = path,
                  .status = status == 0 ? 200 : status,
                  .bytes_in = bytes_in,
                  .bytes_out = bytes_out});
}

// A point event on the calling thread.
inline void TraceInstant(std::string_view name) {
  if (trace::Enabled()) trace::Instant(name, kEngineTraceCategory);
}

}  // namespace kv::http
