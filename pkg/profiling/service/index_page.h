// The index page of the profiling endpoints (/debug/pprof/): one row per entry with its count and
// a link to its text form, a link to the full thread dump, and a description of each entry.
// Pure functions over the entries given; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv::profiling {

struct IndexEntry {
  std::string name;
  int64_t count = 0;
  std::string description;
};

// The page's HTML document for `entries`, in the order given. `stack_dump_profile` is the name of
// the profile whose debug=2 form is the full stack dump (no link when empty). Every name and
// description is HTML-escaped.
std::string RenderIndexPage(const std::vector<IndexEntry>& entries, std::string_view stack_dump_profile);

// & ' < > " become &amp; &#39; &lt; &gt; &#34;; every other byte stays.
std::string EscapeHtml(std::string_view text);

}  // namespace kv::profiling
