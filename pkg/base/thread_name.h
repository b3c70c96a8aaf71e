// Names the calling thread as thread lists, profiles and traces show it (/proc/self/task/TID/comm).
// The kernel keeps 15 bytes of a name; a longer one is cut there. Any thread, for itself.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace kv {

inline void NameCurrentThread(std::string_view name) {
  char text[16] = {};
  std::memcpy(text, name.data(), std::min(name.size(), sizeof text - 1));
  ::pthread_setname_np(::pthread_self(), text);
}

}  // namespace kv
