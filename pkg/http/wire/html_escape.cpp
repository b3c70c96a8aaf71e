/*
 * Escapes text in one pass: stretches of plain bytes are appended whole, with a replacement
 * between them for each special byte.
 */
#include "pkg/http/wire/html_escape.h"

namespace kv::http {
namespace {

std::string_view Replacement(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '\'':
      return "&#39;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&#34;";
    default:
      return {};
  }
}

}  // namespace

void AppendHtmlEscaped(std::string_view text, std::string& out) {
  // Copy runs of plain bytes at once; most text has nothing to escape.
  size_t run_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    std::string_view replacement = Replacement(text[i]);
    // An empty replacement marks a plain byte, which stays in the pending run. For "a<b", "a" and
    // "&lt;" go out at i = 1, and the append after the loop adds "b".
    if (replacement.empty()) continue;
    out.append(text.substr(run_start, i - run_start));
    out.append(replacement);
    run_start = i + 1;
  }
  out.append(text.substr(run_start));
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendHtmlEscaped(text, out);
  return out;
}

}  // namespace kv::http
