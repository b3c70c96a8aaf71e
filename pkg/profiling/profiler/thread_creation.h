// The record of thread creations behind the threadcreate profile.
//
// The pthread_create wrapper (thread_hooks.cpp, linked into the program beside the heap hooks)
// records the creating stack of every thread. Without it (sanitizer builds, programs that do not
// link it) the profile lists each current thread once, with no stack. Thread-safe; not for
// signal handlers.
#pragma once

#include <cstdint>
#include <vector>

namespace kv::profiling {

inline constexpr int kCreationStackDepth = 32;

struct ThreadCreation {
  int depth = 0;
  uintptr_t stack[kCreationStackDepth] = {};
};

// Called by the wrapper with its own frame address.
void RecordThreadCreation(uintptr_t frame);
void MarkThreadHooksInstalled();
bool ThreadHooksInstalled();

// Every creation recorded so far, oldest first (a bounded number of them is kept).
std::vector<ThreadCreation> ThreadCreations();
// How many threads were created since start (including ones beyond the kept records).
int64_t ThreadCreationCount();

}  // namespace kv::profiling
