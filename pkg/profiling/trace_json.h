// Writes a trace recording as Trace Event JSON ({"traceEvents":[...],"displayTimeUnit":"ns"}),
// with process_name and thread_name metadata for every thread that appears. Pure function.
#pragma once

#include <string>

#include "pkg/base/trace_events.h"

namespace kv::profiling {

std::string TraceJson(const trace::Recording& recording);

}  // namespace kv::profiling
