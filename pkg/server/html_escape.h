// HTML text escaping for page text: & ' < > " become &amp; &#39; &lt; &gt; &#34;; every other
// byte is copied unchanged. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kv::server {

void AppendHtmlEscaped(std::string_view text, std::string& out);

}  // namespace kv::server
