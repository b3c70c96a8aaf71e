// The running process's own code as a profile builder sees it: the objects loaded now
// (LoadedMappings) and what libdw says of an address (Symbolize). Safe from any thread; never
// from a signal handler.
#pragma once

#include "pkg/profiling/format/code_resolver.h"

namespace kv::profiling {

const CodeResolver& ProcessCode();

}  // namespace kv::profiling
