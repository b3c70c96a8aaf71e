// Stacks of all threads of the process at one moment.
//
// The caller signals every thread listed in /proc/self/task (tgkill, a real-time signal of its
// own); each thread's handler walks its own interrupted stack into a preallocated slot, and the
// caller waits for all of them with a time-out. A thread that does not answer in time (its
// signal blocked, or stopped) is listed with an empty stack. Snapshots are serialised by a lock;
// any thread may take one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/result.h"

namespace kv::profiling {

struct ThreadStack {
  pid_t tid = 0;
  std::string name;   // /proc/self/task/TID/comm
  std::string state;  // the state letter and word from /proc/self/task/TID/stat, e.g. "S (sleeping)"
  bool captured = false;
  std::vector<uintptr_t> stack;  // innermost first: the PC, then call sites
};

// The signal that asks a thread for its stack.
int ThreadStackSignal();

// Installs the handler of the stack signal. Idempotent.
void InstallThreadStackHandler();

// All threads, ordered by thread id. Fails when /proc/self/task cannot be read (descriptors
// short): no list is not an empty one.
Result<std::vector<ThreadStack>> CaptureAllThreadStacks();

// The ids of the threads of this process, ascending; fails as above.
Result<std::vector<pid_t>> ListThreads();
std::string ThreadName(pid_t tid);
std::string ThreadState(pid_t tid);

}  // namespace kv::profiling
