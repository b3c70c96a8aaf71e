/*
 * Keeps routes in a vector in registration order and answers each request by a linear scan over
 * it, comparing a method number and a normalised path. Registration turns the method name into its
 * index in a fixed table, and dispatch does the same for the request, so both sides compare alike.
 * When no route fits, the same table is scanned again to choose between 405 and 404.
 */
#include "pkg/http/core/router.h"

#include <array>
#include <utility>

#include "pkg/http/wire/html_escape.h"
#include "pkg/http/wire/request_target.h"

namespace kv::http {
namespace {

constexpr std::array<std::string_view, 9> kMethods = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                      "CONNECT", "OPTIONS", "TRACE", "PATCH"};
// These are positions in kMethods, so reordering that table means changing them too.
constexpr int kGet = 0;
constexpr int kHead = 1;

constexpr FixedText kErrorContentType(Response::kDefaultContentType);

void AnswerError(Response& response, int status, std::string_view message) {
  response.SetStatus(status);
  response.SetContentType(kErrorContentType);
  response.body().assign(message);
}

}  // namespace

int Router::MethodIndex(std::string_view method) {
  for (size_t i = 0; i < kMethods.size(); ++i) {
    if (method == kMethods[i]) return static_cast<int>(i);
  }
  return -1;
}

void Router::Handle(std::string_view method, std::string_view path, Handler handler, Head head) {
  // Registered paths follow the same normalisation as request paths, so "/About/" matches.
  std::string scratch;
  // The result may view `scratch`, so the route keeps its own copy.
  std::string normal(RoutingPathOf(path, scratch));
  // An unknown name is stored as -1 and never matches, since Dispatch answers 400 before it looks
  // at routes.
  const int index = MethodIndex(method);
  const bool answers_head = index == kGet && head == Head::kSameHandler;
  routes_.push_back(Route{index, std::move(normal), std::move(handler), answers_head});
}

// The listed paths are views into routes_, so a later Handle can leave them dangling.
std::vector<Router::Listing> Router::Routes() const {
  std::vector<Listing> listing;
  for (const Route& route : routes_) {
    const std::string_view method = route.method < 0 ? std::string_view() : kMethods[route.method];
    listing.push_back({method, route.path, route.answers_head});
  }
  return listing;
}

bool Router::Routed(int method, std::string_view path) const {
  for (const Route& route : routes_) {
    if (route.path != path) continue;
    if (route.method == method || (method == kHead && route.answers_head)) return true;
  }
  return false;
}

void Router::Dispatch(const Request& request, Response& response) const {
  // Routes are matched by the method's place, a number, rather than by its name.
  const int method = MethodIndex(request.method);
  if (method < 0) {
    AnswerError(response, 400, "Invalid http method");
    return;
  }
  for (const Route& route : routes_) {
    if (route.method == method && route.path == request.routing_path) {
      route.handler(request, response);
      return;
    }
  }
  // A second pass, so that a HEAD route wins even when registered after the GET route of its path.
  if (method == kHead) {
    for (const Route& route : routes_) {
      if (route.answers_head && route.path == request.routing_path) {
        route.handler(request, response);
        return;
      }
    }
  }
  // "GET, HEAD, POST, PUT, DELETE, CONNECT, OPTIONS, TRACE, PATCH" is the longest list.
  char allow[64];
  // The nine names take 44 bytes and eight separators 16, so 60 of the 64 are used at most; a new
  // method needs a larger buffer. POST to a path with only a default GET route yields "GET, HEAD".
  size_t allow_len = 0;
  for (size_t i = 0; i < kMethods.size(); ++i) {
    if (!Routed(static_cast<int>(i), request.routing_path)) continue;
    if (allow_len != 0) {
      allow[allow_len++] = ',';
      allow[allow_len++] = ' ';
    }
    kMethods[i].copy(allow + allow_len, kMethods[i].size());
    allow_len += kMethods[i].size();
  }
  if (allow_len != 0) {
    AnswerError(response, 405, "Method Not Allowed");
    response.AddHeader("Allow", std::string_view(allow, allow_len));
    return;
  }
  response.SetStatus(404);
  response.SetContentType(kErrorContentType);
  std::string& body = response.body();
  body.assign("Cannot ");
  // The method is one of the nine known names here, so only the path needs escaping.
  body.append(request.method);
  body.push_back(' ');
  AppendHtmlEscaped(request.path, body);
}

}  // namespace kv::http
