// Writes a trace recording as Trace Event JSON ({"traceEvents":[...],"displayTimeUnit":"ns"}),
// with process_name and thread_name metadata for every thread that appears in the recording or
// in `names`. Pure function.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/trace_events.h"

namespace kv::profiling {

// The names a trace shows for its process and threads (a thread without one is "thread TID").
struct TraceNames {
  int32_t pid = 0;
  std::string process;
  std::vector<std::pair<int32_t, std::string>> threads;  // tid, name
};

std::string TraceJson(const trace::Recording& recording, const TraceNames& names);

}  // namespace kv::profiling
