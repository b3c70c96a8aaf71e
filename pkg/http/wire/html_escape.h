// HTML text escaping: makes arbitrary bytes safe to place in HTML text and attribute values.
//
// The ampersand becomes "&amp;", the apostrophe "&#39;", the less-than sign "&lt;", the
// greater-than sign "&gt;" and the double quotation mark "&#34;"; every other byte is copied
// unchanged (no decoding, no UTF-8 validation). Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kv::http {

// Appends the escaped form of `text` to `out`. Allocates only when `out` has to grow.
void AppendHtmlEscaped(std::string_view text, std::string& out);

// The escaped form of `text`.
std::string HtmlEscape(std::string_view text);

}  // namespace kv::http
