// Writing to a descriptor that other processes may share (standard output, standard error)
// without waiting on its reader for longer than a deadline.
//
// The descriptor's open file description is left as it is: setting O_NONBLOCK on it would change
// it for every process that holds it. Instead a write to a pipe or a socket asks for itself not
// to wait (pwritev2's RWF_NOWAIT), and poll() waits for room until the deadline. Elsewhere (a
// terminal, a regular file, a kernel that does not know RWF_NOWAIT) poll() waits for room first
// and a plain write follows: that write can still wait when a line is longer than the room
// poll() saw, or when another writer takes that room first. Thread-safe (no state).
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace kv::utils {

struct BoundedWrite {
  size_t written = 0;      // bytes of the data that went out, from its start
  bool timed_out = false;  // the deadline passed with data left to write
  int error = 0;           // errno of a failed write (the rest was not written); 0 otherwise
};

// Writes `data` to `fd`, resuming after partial writes and signals, until all of it is written,
// a write fails, or `deadline` passes. A deadline already past still allows one attempt that
// does not wait.
BoundedWrite WriteBefore(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline);

}  // namespace kv::utils
