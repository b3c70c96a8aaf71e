#include "pkg/profiling/service.h"

namespace kv::profiling {

// Placeholder until the service lands.
void StartProfilingService() {}

}  // namespace kv::profiling
