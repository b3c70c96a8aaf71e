// Request targets: where a request's path and query are, and the routing path derived from them.
//
// Origin-form targets ("/a/b?q") take the path before the first "?" or "#"; absolute-form targets
// ("http://host/a?q") take it from the text after the host, and "/" when nothing follows the host.
// Other forms ("*", "host:port") are kept whole as the path. A target holding a control byte
// (below 0x20, or 0x7F) or naming a malformed host (in the target, where an empty one is
// malformed too, or in the "Host" header for the other forms) has an empty path. Nothing is percent-decoded.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace kv::http {

struct TargetParts {
  std::string_view path;   // as received; empty when the target cannot be parsed
  std::string_view query;  // after "?", before "#"; empty when absent
};

TargetParts SplitRequestTarget(std::string_view target, std::string_view host_header);

// Whether `host` ("name", "name:port", "[v6]:port" or empty) is well formed.
bool IsValidHost(std::string_view host);

// The routing path of `path`: ASCII letters lowered and, when longer than one byte and ending
// in "/", every trailing "/" removed ("//" gives ""). Returns `path` itself when nothing changes,
// otherwise a view into `scratch`, which it overwrites.
std::string_view RoutingPathOf(std::string_view path, std::string& scratch);

// The URL syntax check a request target passes before a page is rendered for it. A target is
// accepted when, with its query (from the first "?") removed, it is "*", an absolute path
// ("/..."), or an absolute URI (scheme ":" then an authority and path, or an opaque rest); an
// empty target counts as "/". Control bytes anywhere, a "%" not followed by two hex digits, a
// malformed scheme or a malformed authority (user info, bracketed or registered host, port) fail it.
bool IsValidRequestTarget(std::string_view target);

}  // namespace kv::http
