// Test support: runs a piece of code in a forked child process with its standard output on a
// chosen kind of file, and collects what it wrote and how it ended. For tests only; call from
// one thread at a time (the child is forked from the calling thread).
#pragma once

#include <functional>
#include <string>

namespace kv::utils::testing {

enum class ChildStdout {
  kPipe,        // a pipe the parent drains
  kTerminal,    // the slave side of a pseudo-terminal in raw mode (no newline translation)
  kFile,        // a regular file
  kClosed,      // descriptor 1 closed
  kFull,        // /dev/full: every write fails with ENOSPC
  kBrokenPipe,  // a pipe whose read end is already closed
};

struct ChildOutcome {
  bool exited = false;  // ended by _exit/exit (then exit_status is set)
  int exit_status = -1;
  int signal = 0;          // the signal that ended it, if any
  bool timed_out = false;  // killed by the parent after the time limit
  std::string out;         // bytes written to standard output (pipe, terminal, file)
  std::string err;         // bytes written to standard error
};

// Forks; the child runs `body` and then _exit(0). Waits at most `limit_seconds`.
ChildOutcome RunInChild(ChildStdout out, const std::function<void()>& body, int limit_seconds = 30);

}  // namespace kv::utils::testing
