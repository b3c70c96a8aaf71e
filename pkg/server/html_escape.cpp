/*
 * Escapes text for HTML in one pass, appending to what out already holds; escaping twice turns
 * &lt; into &amp;lt;.
 */
#include "pkg/server/html_escape.h"

namespace kv::server {

void AppendHtmlEscaped(std::string_view text, std::string& out) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
}

}  // namespace kv::server
