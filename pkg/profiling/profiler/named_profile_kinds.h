// The registry of named profiles: one row per kind, holding everything the rest of the program
// needs of it (its name, the description the index page shows, how a snapshot is taken, the count
// the index page shows, and its text form). The dispatch in profiler.cpp, the profiling
// service's index page and its descriptions all read these rows, so a kind is added by adding
// its row. Immutable; any thread may read it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/result.h"
#include "pkg/profiling/format/profile.h"

namespace kv::profiling {

struct NamedProfileKind {
  std::string_view name;
  // One paragraph for the index page: what the profile holds, the query parameters that change
  // it and, where one is needed, the tool that reads it.
  std::string_view description;
  // A fresh snapshot in the profile model.
  Result<Profile> (*take)();
  // How many records the index page shows; null for none (0).
  int64_t (*count)();
  // The person-readable form for a debug level of 1 or more; null: the common text form of a
  // snapshot (ProfileText).
  Result<std::string> (*text)(int debug);
};

// Every kind, sorted by name.
std::span<const NamedProfileKind> NamedProfileKinds();
// The row of that name, or null.
const NamedProfileKind* FindNamedProfileKind(std::string_view name);

}  // namespace kv::profiling
