/*
 * Turns one request into one answer: it checks the host, normalises the path, picks a handler from
 * a constant table and lets that handler fill the response. The checks run in that order and the
 * first that fails ends the request, so a handler sees a path that is already clean and a host
 * that is loopback. EndpointReadsBody uses the same table before the answer is made, to tell the
 * connection whether to keep the body. No state is kept between calls.
 */
#include "pkg/profiling/service/endpoint.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "pkg/base/ascii.h"
#include "pkg/profiling/service/endpoint_handlers.h"
#include "pkg/profiling/service/endpoint_path.h"
#include "pkg/profiling/service/index_page.h"

namespace kv::profiling {
namespace {

using Handler = void (*)(const EndpointCall&, EndpointResponse&);

// A pattern ending in "/" serves its whole subtree; any other serves exactly its path. The longest
// matching pattern wins, so the exact endpoints beat the profile names under /debug/pprof/. A
// route with a description is listed on the index page beside the named profiles.
struct Route {
  std::string_view pattern;
  Handler handler;
  std::string_view description = {};
};
// The order of the entries does not matter, because Match compares lengths. A pattern with a
// description must begin with kPprofPrefix, since ListedEndpoints cuts that many bytes off it. The
// two entries without a description can be reached but are not listed.
constexpr std::array<Route, 5> kRoutes = {{
    {"/debug/pprof/", ServeIndexOrNamedProfile},
    {"/debug/pprof/cmdline", ServeCommandLine,
     "The command line of this process: the program path and every argument, separated by NUL bytes."},
    {"/debug/pprof/profile", ServeCpuProfile,
     "A CPU profile of the whole process. Set its duration with the seconds query parameter (30 seconds "
     "when not given). Once downloaded, open the file with the pprof tool."},
    {"/debug/pprof/symbol", ServeSymbols},
    {"/debug/pprof/trace", ServeTrace,
     "An execution trace of the process. Set its duration with the seconds query parameter (1 second "
     "when not given; fractions allowed). Open the file in the Perfetto UI or chrome://tracing."},
}};

// For "/debug/pprof/profile" both the subtree pattern (13 bytes) and the exact one (20 bytes)
// match, and the longer wins; "/debug/pprof/heap" matches the subtree alone. The result points
// into kRoutes, so it stays valid; nullptr means that no pattern matched.
const Route* Match(std::string_view path) {
  const Route* best = nullptr;
  for (const Route& route : kRoutes) {
    bool subtree = route.pattern.ends_with('/');
    bool matches = subtree ? path.starts_with(route.pattern) : path == route.pattern;
    if (matches && (best == nullptr || route.pattern.size() > best->pattern.size())) best = &route;
  }
  return best;
}

bool IsSubtreePattern(std::string_view path) {
  for (const Route& route : kRoutes) {
    if (route.pattern.ends_with('/') && route.pattern == path) return true;
  }
  return false;
}

// Bytes that may not stand bare in a header value or a URL are percent-escaped, and so is the
// backslash, which browsers read as "/": a Location of "/\host/..." would lead to another site.
std::string EscapeLocation(std::string_view location) {
  std::string out;
  for (char c : location) {
    // Without the cast a byte such as 0xE9 would be negative where char is signed, and would not
    // print as two hex digits. A "%" passes unchanged, so a path that is already escaped is not
    // escaped twice.
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || c == '\\') {
      out += fmt::format("%{:02X}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

void Redirect(EndpointResponse& response, std::string_view path, const TargetParts& target) {
  // `path` is clean, so it never begins with "//", which a browser would take for another host.
  std::string location = EscapeLocation(path);
  if (!target.query.empty()) {
    location += '?';
    location += EscapeLocation(target.query);
  }
  response.status = 301;
  response.content_type = "text/html; charset=utf-8";
  response.SetHeader("Location", location);
  // HTML escaping is a separate step: a double quote or "&" in the query passes EscapeLocation as
  // it is, and the quote could end the href attribute.
  response.body = fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", EscapeHtml(location));
}

constexpr std::string_view kRepeatedHostText = "bad request: more than one Host header";
constexpr std::string_view kForeignHostText =
    "host not allowed: the profiling service answers only requests for localhost, 127.0.0.1 or [::1]";

}  // namespace

std::vector<IndexEntry> ListedEndpoints() {
  std::vector<IndexEntry> entries;
  for (const Route& route : kRoutes) {
    if (route.description.empty()) continue;
    // Names are relative to the prefix, as profile names are, so ServeIndex can sort both kinds
    // together: "/debug/pprof/trace" becomes "trace".
    const std::string_view name = route.pattern.substr(kPprofPrefix.size());
    entries.push_back({std::string(name), 0, std::string(route.description)});
  }
  return entries;
}

bool IsLoopbackHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  // A last colon inside "[::1]" belongs to the address, hence the test for "]". "localhost:6060"
  // splits into "localhost" and "6060", and "[::1]:6060" into "[::1]" and "6060". A colon must be
  // followed by one to five digits, so "localhost:" is refused, as is an empty host.
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos && !host.ends_with(']')) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    if (!std::all_of(port.begin(), port.end(), ascii::IsDigit)) return false;
  }
  return ascii::EqualsIgnoringCase(name, "localhost") || name == "127.0.0.1" || name == "[::1]";
}

bool EndpointReadsBody(std::string_view method, std::string_view target) {
  if (method != "POST") return false;
  std::string_view path = SplitTarget(target).path;
  const Route* route = Match(path);
  // An unclean path is going to be redirected, so its body is not wanted. The host is not looked
  // at here: true does not mean that the request will be accepted.
  return route != nullptr && route->handler == ServeSymbols && CleanPath(path) == path;
}

void EndpointResponse::SetHeader(std::string_view name, std::string_view value) {
  // The old entries go before the new one is copied, so neither argument may point into `headers`.
  // A replaced header moves to the end of the list.
  RemoveHeader(name);
  headers.emplace_back(std::string(name), std::string(value));
}

void EndpointResponse::RemoveHeader(std::string_view name) {
  std::erase_if(headers,
                [name](const auto& header) { return ascii::EqualsIgnoringCase(header.first, name); });
}

const std::string* EndpointResponse::Header(std::string_view name) const {
  // The pointer is good until `headers` next changes.
  for (const auto& [key, value] : headers) {
    if (ascii::EqualsIgnoringCase(key, name)) return &value;
  }
  return nullptr;
}

// Can be called on a half-filled response: status, type and body are overwritten, while
// client_gone keeps its value, which ServeDeltaProfile relies on.
void WriteErrorAnswer(EndpointResponse& response, int status, std::string_view text) {
  response.status = status;
  response.content_type = std::string(kTextContentType);
  response.RemoveHeader("Content-Disposition");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.SetHeader(kErrorMarkerHeader, "1");
  response.body.assign(text);
  response.body += '\n';
}

EndpointResponse ServeProfilingRequest(const EndpointRequest& request, ProfilerSource& profiler,
                                       ClientWatch& client) {
  EndpointResponse response;
  TargetParts target = SplitTarget(request.target);
  // Two Host lines could pass the check by their first while a proxy in front goes by another.
  if (request.host_repeated) {
    WriteErrorAnswer(response, 400, kRepeatedHostText);
    return response;
  }
  // Both names must pass when the target is in absolute form; a loopback Host does not excuse a
  // foreign authority. A request without a Host header has an empty one and gets the 403 too.
  if (!IsLoopbackHost(request.host) || (target.absolute && !IsLoopbackHost(target.authority))) {
    WriteErrorAnswer(response, 403, kForeignHostText);
    return response;
  }
  if (std::string clean = CleanPath(target.path); clean != target.path) {
    Redirect(response, clean, target);
    return response;
  }
  const Route* route = Match(target.path);
  // Reached by "/debug/pprof", which matches nothing itself but becomes the subtree pattern once
  // "/" is added. The redirect keeps the query.
  if (route == nullptr && IsSubtreePattern(std::string(target.path) + "/")) {
    Redirect(response, std::string(target.path) + "/", target);
    return response;
  }
  // Set before the handler runs, so that successful answers carry it as well; the redirects above
  // leave without it.
  response.SetHeader("X-Content-Type-Options", "nosniff");
  if (route == nullptr) {
    response.status = 404;
    response.content_type = std::string(kTextContentType);
    response.body = "404 page not found\n";
    return response;
  }
  route->handler(EndpointCall{request, target, profiler, client}, response);
  return response;
}

}  // namespace kv::profiling
