#include "pkg/utils/process_start.h"

namespace kv::utils {
namespace {

// Initialised ahead of ordinary static objects, so that even their constructors run "after" it.
__attribute__((init_priority(101))) const std::chrono::steady_clock::time_point kProcessStart =
    std::chrono::steady_clock::now();

}  // namespace

std::chrono::steady_clock::time_point ProcessStartTime() { return kProcessStart; }

}  // namespace kv::utils
