// Request-target helpers of the profiling registry: splitting a target into path and query, and
// the clean form of a path that unclean requests are redirected to. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace kv::profiling {

struct TargetParts {
  std::string_view path;       // as received, not percent-decoded; "/" for an absolute URL without one
  std::string_view query;      // raw, without "?" and without any "#fragment"
  bool has_query = false;      // a "?" was present (the query may still be empty)
  std::string_view authority;  // of an absolute-form target ("host:port"); empty otherwise
  bool absolute = false;       // the target was in absolute form
};

// Splits an origin-form ("/p?q") or absolute-form ("http://host/p?q") request target.
TargetParts SplitTarget(std::string_view target);

// The canonical form of `path`: a leading "/", no empty, "." or ".." segments, and a trailing
// "/" exactly when `path` had one (the root stays "/"). An empty path becomes "/".
std::string CleanPath(std::string_view path);

}  // namespace kv::profiling
