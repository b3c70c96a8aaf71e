// The profiling service: a local-only HTTP server on localhost:6060 with the profiling endpoints
// under /debug/pprof/. Runs its own accept thread and one thread per connection.
#pragma once

namespace kv::profiling {

// Starts the service on a thread of its own and returns at once. When listening or accepting
// fails, that thread writes one debug record with the error's text and ends; nothing else stops.
void StartProfilingService();

}  // namespace kv::profiling
