/*
 * Cuts a request target into views by dropping the fragment, then the query, then any scheme and
 * authority, and separately rebuilds a path from its segments. The views in TargetParts point into
 * the caller's text, which must outlive them, while CleanPath returns a string of its own.
 */
#include "pkg/profiling/service/endpoint_path.h"

#include <vector>

namespace kv::profiling {

TargetParts SplitTarget(std::string_view target) {
  if (size_t fragment = target.find('#'); fragment != std::string_view::npos) {
    target = target.substr(0, fragment);
  }
  TargetParts parts;
  if (size_t mark = target.find('?'); mark != std::string_view::npos) {
    parts.query = target.substr(mark + 1);
    parts.has_query = true;
    target = target.substr(0, mark);
  }
  if (size_t scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with('/')) {
    std::string_view rest = target.substr(scheme + 3);
    size_t slash = rest.find('/');
    parts.path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    parts.authority = rest.substr(0, slash);
    parts.absolute = true;
    return parts;
  }
  parts.path = target;
  return parts;
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(pos, end - pos);
    // With nothing left to remove, ".." is dropped, so the result cannot climb above the root:
    // /a/../../b/ becomes /b/.
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    pos = end + 1;
  }
  std::string clean;
  for (std::string_view segment : segments) {
    clean += '/';
    clean += segment;
  }
  if (clean.empty() || path.ends_with('/')) clean += '/';
  return clean;
}

}  // namespace kv::profiling
