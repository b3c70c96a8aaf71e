// The process start time: one monotonic clock reading taken while the process starts, before
// main runs and so before the command line is read. Read-only afterwards; thread-safe.
#pragma once

#include <chrono>

namespace kv::utils {

std::chrono::steady_clock::time_point ProcessStartTime();

}  // namespace kv::utils
