// The URL syntax check a request target passes before a component is served for it.
//
// A target is accepted when, with its query (from the first "?") removed, it is "*", an absolute
// path ("/..."), or an absolute URI (scheme ":" then an authority and path, or an opaque rest).
// Control bytes (below 0x20, 0x7F) anywhere, a "%" not followed by two hex digits, a malformed
// scheme or a malformed authority fail it. Pure; thread-safe.
#pragma once

#include <string_view>

namespace kv::server {

bool IsValidRequestTarget(std::string_view target);

}  // namespace kv::server
