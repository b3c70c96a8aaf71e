// The executable segments of the objects loaded into this process, as pprof mappings: file
// name, address range, file offset and GNU build id. Safe from any thread; not signal-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pkg/profiling/profile.h"

namespace kv::profiling {

// The main program's segment comes first. Ids are 1, 2, ... in order.
std::vector<Mapping> LoadedMappings();

// The id of the mapping holding `address`, 0 when none does.
uint64_t MappingIdFor(const std::vector<Mapping>& mappings, uint64_t address);

// How many leading addresses of `stack` lie in code mappings: a frame walk that strays off the
// real stack yields addresses outside them, and everything from the first such one is junk.
size_t CodePrefixLength(const std::vector<Mapping>& mappings, std::span<const uintptr_t> stack);

}  // namespace kv::profiling
