/*
 * Builds the index page as one string: fixed HTML, a table row for each entry, an optional link to
 * the stack dump, then a second pass over the same entries for their descriptions. Names and
 * descriptions go through EscapeHtml on their way into the page. KnownEntryDescription is a
 * separate lookup in a constant table that RenderIndexPage does not call, so a description appears
 * only if the caller has put it into the IndexEntry.
 */
#include "pkg/profiling/service/index_page.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace kv::profiling {
namespace {

// Each says what the entry holds, the query parameter that changes it and, for the recordings,
// the tool that reads the result.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kDescriptions = {{
    {"allocs", "A sampling of all memory allocations since the process started."},
    {"block",
     "Stack traces that led to blocking on synchronisation primitives. Empty, since this program "
     "never switches that sampling on."},
    {"cmdline",
     "The command line of this process: the program path and every argument, separated by NUL bytes."},
    {"heap",
     "A sampling of the memory allocations of live objects. Add the gc query parameter (gc=1) to return "
     "freed memory to the system before the sample is taken."},
    {"mutex",
     "Stack traces of the holders of contended locks. Empty, since this program never switches that "
     "sampling on."},
    {"profile",
     "A CPU profile of the whole process. Set its duration with the seconds query parameter (30 seconds "
     "when not given). Once downloaded, open the file with the pprof tool."},
    {"threadcreate", "Stack traces that led to the creation of new operating-system threads."},
    {"threads",
     "Stack traces of all current threads. Add debug=2 as a query parameter for the full stack dump of "
     "every thread, with the file and line of each frame."},
    {"trace",
     "An execution trace of the process. Set its duration with the seconds query parameter (1 second "
     "when not given; fractions allowed). Open the file in the Perfetto UI or chrome://tracing."},
}};

}  // namespace

// Works in one pass over the input, so the & of an escape just written is not escaped again; text
// that is already escaped does get a second layer, and must therefore be passed in raw. Because
// both kinds of quote are replaced, the result also fits inside a quoted attribute, which the href
// values below rely on.
std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The view returned refers to string literals, so it stays valid for the life of the process.
// Names are compared exactly, including their case.
std::string_view KnownEntryDescription(std::string_view name) {
  for (const auto& [entry, description] : kDescriptions) {
    if (entry == name) return description;
  }
  return {};
}

std::string RenderIndexPage(const std::vector<IndexEntry>& entries, std::string_view stack_dump_profile) {
  std::string page =
      "<html>\n<head>\n<title>/debug/pprof/</title>\n<style>\n"
      ".profile-name { display: inline-block; width: 7rem; }\n"
      "td { padding: 0 1rem 0 0; }\n"
      "</style>\n</head>\n<body>\n"
      "/debug/pprof/\n<br>\n"
      "<p>Add debug=1 as a query parameter to any profile link below for its text form.</p>\n"
      "Types of profiles available:\n"
      "<table>\n<thead><tr><th>Count</th><th>Profile</th></tr></thead>\n<tbody>\n";
  // The links are relative and depend on the page's address ending in a slash: from /debug/pprof/
  // the link heap?debug=1 leads to /debug/pprof/heap, but from /debug/pprof it would lead to
  // /debug/heap.
  for (const IndexEntry& entry : entries) {
    std::string name = EscapeHtml(entry.name);
    page +=
        fmt::format("<tr><td>{}</td><td><a href=\"{}?debug=1\">{}</a></td></tr>\n", entry.count, name, name);
  }
  page += "</tbody>\n</table>\n";
  if (!stack_dump_profile.empty()) {
    page += fmt::format("<a href=\"{}?debug=2\">full thread stack dump</a>\n<br>\n",
                        EscapeHtml(stack_dump_profile));
  }
  page += "<p>\nProfile Descriptions:\n<ul>\n";
  // An entry with an empty description still gets its item, so this list matches the table in
  // number and order.
  for (const IndexEntry& entry : entries) {
    page += fmt::format("<li><div class=\"profile-name\">{}: </div> {}</li>\n", EscapeHtml(entry.name),
                        EscapeHtml(entry.description));
  }
  page += "</ul>\n</p>\n</body>\n</html>\n";
  return page;
}

}  // namespace kv::profiling
