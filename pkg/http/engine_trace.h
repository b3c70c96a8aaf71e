// The engine's execution-trace sites: what a trace of the web service shows, and the one span
// helper they share.
//
// Events, all of category kEngineTraceCategory:
//   "accept"  instant, the accepting reactor thread: a socket was accepted (also one answered
//             with the 503).
//   "read"    span, reactor thread: one recv of request bytes (heads and bodies).
//   "handle"  span, reactor thread: one request dispatched to the router and its answer written
//             into the output block.
//   "write"   span, reactor thread: one send of the pending output, the answers of a batch.
//   "close"   instant, the closing thread (the reactor's, or the accepting one's when a hand-over
//             failed): the connection's socket is closed.
//
// While no trace is recording, a site costs one relaxed atomic load and its branch; nothing
// allocates. A span that began before the recording did is left out, so every span written has
// its true start.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "pkg/base/trace_events.h"

namespace kv::http {

inline constexpr std::string_view kEngineTraceCategory = "http";

// Runs `call` and returns what it returns. While a trace records, the call is also a span named
// `name` on the calling thread; while none does, the call costs one relaxed load and its branch,
// nothing more. errno is kept, so `call` may be a system call whose failure the caller reads.
template <typename Call>
inline auto Traced(std::string_view name, Call&& call) -> decltype(call()) {
  if (!trace::Enabled()) [[likely]] return call();
  int64_t start_ns = trace::NowNanos();
  auto end_span = [&] {
    int saved = errno;
    trace::Complete(name, start_ns, kEngineTraceCategory);
    errno = saved;
  };
  if constexpr (std::is_void_v<decltype(call())>) {
    call();
    end_span();
  } else {
    auto result = call();
    end_span();
    return result;
  }
}

// A point event on the calling thread.
inline void TraceInstant(std::string_view name) {
  if (trace::Enabled()) trace::Instant(name, kEngineTraceCategory);
}

}  // namespace kv::http
