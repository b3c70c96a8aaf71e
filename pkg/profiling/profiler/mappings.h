// The executable segments of the objects loaded into this process, as pprof mappings: file
// name, address range, file offset and GNU build id. Safe from any thread; not signal-safe.
#pragma once

#include <vector>

#include "pkg/profiling/format/profile.h"

namespace kv::profiling {

// The main program's segment comes first. Ids are 1, 2, ... in order.
std::vector<Mapping> LoadedMappings();

}  // namespace kv::profiling
