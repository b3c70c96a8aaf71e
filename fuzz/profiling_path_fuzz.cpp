// Feeds arbitrary bytes to the profiling registry as a request target. Checks that the clean form
// of a path is clean (a leading "/", no "//", no "." or ".." segments, the trailing "/" kept) and
// stays as it is when cleaned again; that a 301 points to the clean form (or the subtree's "/")
// with the query kept; and that every other answer is a complete one of the endpoints.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "pkg/profiling/service/endpoint.h"
#include "pkg/profiling/service/endpoint_path.h"
#include "pkg/profiling/service/service_fake_profiler.h"

namespace {

using kv::profiling::CleanPath;
using kv::profiling::testing::FakeProfiler;

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

void CheckClean(std::string_view path, const std::string& clean) {
  Check(!clean.empty() && clean[0] == '/');
  Check(clean.find("//") == std::string::npos);
  Check(clean.find("/./") == std::string::npos && clean.find("/../") == std::string::npos);
  Check(!clean.ends_with("/.") && !clean.ends_with("/.."));
  Check(clean.ends_with('/') == (path.ends_with('/') || clean == "/"));
  Check(CleanPath(clean) == clean);
}

// Bytes a Location may not hold bare, escaped as the registry is expected to escape them.
std::string Escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || c == '\\') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// The first byte picks the method; the rest is the target.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kMethods[] = {"GET", "POST", "HEAD", "PUT"};
  const std::string_view method = kMethods[data[0] % 4];
  const std::string_view target(reinterpret_cast<const char*>(data) + 1, size - 1);

  const kv::profiling::TargetParts parts = kv::profiling::SplitTarget(target);
  Check(parts.path.find('?') == std::string_view::npos && parts.path.find('#') == std::string_view::npos);
  Check(parts.query.find('#') == std::string_view::npos);
  const std::string clean = CleanPath(parts.path);
  CheckClean(parts.path, clean);

  // Recordings and waits would be real with the process's profiler; the fakes answer at once.
  FakeProfiler profiler;
  kv::profiling::testing::FakeClient client;
  kv::profiling::EndpointRequest request{method, target, "", kv::Error(), "localhost"};
  const kv::profiling::EndpointResponse response =
      kv::profiling::ServeProfilingRequest(request, profiler, client);

  // An absolute-form target names its own host, which must be a loopback one too.
  if (response.status == 403) {
    Check(parts.absolute && !kv::profiling::IsLoopbackHost(parts.authority));
    return 0;
  }

  if (response.status == 301) {
    const std::string* location = response.Header("Location");
    Check(location != nullptr);
    const std::string query = parts.query.empty() ? "" : "?" + Escaped(parts.query);
    const bool to_clean = clean != parts.path;
    // An unclean path goes to its clean form; a clean one only to its subtree's "/".
    const std::string expected = Escaped(to_clean ? clean : std::string(parts.path) + "/") + query;
    Check(*location == expected);
    // Browsers read "//host" and "/\\host" as another site.
    Check(!location->starts_with("//") && !location->starts_with("/\\"));
    Check(to_clean || parts.path == "/debug/pprof");
    return 0;
  }
  Check(clean == parts.path);
  const std::string* nosniff = response.Header("X-Content-Type-Options");
  Check(nosniff != nullptr && *nosniff == "nosniff");
  Check(response.status == 200 || response.status == 400 || response.status == 404 || response.status == 500);
  if (response.Header(kv::profiling::kErrorMarkerHeader) != nullptr) {
    Check(response.Header("Content-Disposition") == nullptr);
    Check(response.content_type == kv::profiling::kTextContentType && response.body.ends_with('\n'));
  }
  if (!parts.path.starts_with("/debug/pprof/"))
    Check(response.status == 404 && response.body == "404 page not found\n");
  return 0;
}
