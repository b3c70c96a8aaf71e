// The profiling service: a local-only HTTP server on localhost:6060 with the profiling endpoints
// under /debug/pprof/, for requests addressed to localhost only. Runs its own accept thread and a
// bounded pool of connection threads.
#pragma once

#include "pkg/profiling/service/command_line.h"

namespace kv::profiling {

// Installs the profiler's samplers (InitProfiler), then starts the service on a thread of its own
// and returns at once. The service listens on the first IPv4 address of "localhost" (or its first
// address), port 6060, and serves up to kMaxServiceConnections connections at once from a pool of
// as many threads, with no time limits. The cmdline endpoint shows each argument (and each
// option's value) through `redact_command_line` when one is given. When
// listening or accepting fails, the service thread writes one debug record through Logger, whose
// message is the error's text and which has no fields, and ends; the rest of the process runs on.
void StartProfilingService(ValueRedactor redact_command_line = nullptr);

// Any thread, when the process stops: the service stops accepting (its listener is shut down, so
// that new connections are refused) and its thread ends without a record; connections being
// served go on until the process ends. Before the service has started listening, it makes the
// service end as soon as it has.
void StopProfilingService();

}  // namespace kv::profiling
