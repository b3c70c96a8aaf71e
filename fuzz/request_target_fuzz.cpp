// Derives the routing path of arbitrary targets and Host values, then routes them: the parts lie
// inside the target, the routing path is lowered and trimmed, the not-found text is escaped, and
// nothing crashes. Input: the Host value, a NUL byte, then the target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/http/core/router.h"
#include "pkg/http/wire/exchange.h"
#include "pkg/http/wire/request_target.h"

namespace {

bool Inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

const kv::http::Router& SiteRouter() {
  static const kv::http::Router* router = [] {
    auto* r = new kv::http::Router();
    r->Handle("GET", "/",
              [](const kv::http::Request&, kv::http::Response& response) { response.AppendBody("page"); });
    return r;
  }();
  return *router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string_view host =
      nul == std::string::npos ? std::string_view() : std::string_view(input).substr(0, nul);
  std::string_view target =
      nul == std::string::npos ? std::string_view(input) : std::string_view(input).substr(nul + 1);

  kv::http::TargetParts parts = kv::http::SplitRequestTarget(target, host);
  if (!(Inside(parts.path, target) || parts.path == "/") || !Inside(parts.query, target)) std::abort();

  std::string scratch;
  std::string_view routing = kv::http::RoutingPathOf(parts.path, scratch);
  if (routing.size() > parts.path.size()) std::abort();
  for (char c : routing) {
    if (c >= 'A' && c <= 'Z') std::abort();
  }
  if (parts.path.size() > 1 && !routing.empty() && routing.back() == '/') std::abort();

  kv::http::Request request;
  request.method = "GET";
  request.target = target;
  request.path = parts.path;
  request.routing_path = routing;
  kv::http::Response response;
  SiteRouter().Dispatch(request, response);
  if (response.status() == 404) {
    std::string_view body = response.body();
    if (body.substr(0, 11) != "Cannot GET ") std::abort();
    if (body.substr(11).find_first_of("<>\"'") != std::string_view::npos) std::abort();
  } else if (routing != "/") {
    std::abort();
  }
  return 0;
}
