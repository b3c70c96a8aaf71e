// The fixed 503 answer the engine writes straight to a socket when it cannot serve a connection:
// one beyond the connection cap, one refused because descriptors ran out with nothing to reclaim,
// or one whose allocation failed. Its form: the status line, "Connection: close", "Date",
// "Content-Type: text/plain", "Content-Length", an empty line and a one-line body.
//
// Composed on the stack (or in a connection's output) and sent with one non-blocking send, so it needs no
// memory and no buffer of the connection's: it still works when an allocation has just failed. Safe from any
// thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace kv::http {

enum class Unavailable { kConcurrencyLimit, kOutOfMemory };

// The longest answer ComposeServiceUnavailable writes.
inline constexpr size_t kServiceUnavailableMaxSize = 256;

// Writes the answer at `out` (room for kServiceUnavailableMaxSize bytes) and returns its size.
// `date` is the "Date" text of kHttpDateSize bytes.
size_t ComposeServiceUnavailable(char* out, std::string_view date, Unavailable why);

// Sends the answer; a socket whose buffer will not take it whole gets what fits, or nothing.
// `date` is the "Date" text of kHttpDateSize bytes.
void SendServiceUnavailable(int fd, std::string_view date, Unavailable why);

}  // namespace kv::http
