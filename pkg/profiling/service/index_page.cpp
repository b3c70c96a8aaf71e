/*
 * Builds the index page as one string, walking the entries twice: first for the table of counts
 * and links, then for the list of descriptions. The caller's text goes through the escaper before
 * it enters the page.
 */
#include "pkg/profiling/service/index_page.h"

#include <fmt/format.h>

namespace kv::profiling {

// Works in a single pass into a separate string, so the ampersand of an entity just written is not
// escaped again.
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
      // Names are placed inside a double-quoted href, which a raw quote would end early.
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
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
  for (const IndexEntry& entry : entries) {
    std::string name = EscapeHtml(entry.name);
    // The link is relative: on a page at /debug/pprof/ the name "heap" leads to
    // /debug/pprof/heap?debug=1, which relies on the trailing slash of the page's address.
    page +=
        fmt::format("<tr><td>{}</td><td><a href=\"{}?debug=1\">{}</a></td></tr>\n", entry.count, name, name);
  }
  page += "</tbody>\n</table>\n";
  if (!stack_dump_profile.empty()) {
    page += fmt::format("<a href=\"{}?debug=2\">full thread stack dump</a>\n<br>\n",
                        EscapeHtml(stack_dump_profile));
  }
  page += "<p>\nProfile Descriptions:\n<ul>\n";
  for (const IndexEntry& entry : entries) {
    page += fmt::format("<li><div class=\"profile-name\">{}: </div> {}</li>\n", EscapeHtml(entry.name),
                        EscapeHtml(entry.description));
  }
  page += "</ul>\n</p>\n</body>\n</html>\n";
  return page;
}

}  // namespace kv::profiling
