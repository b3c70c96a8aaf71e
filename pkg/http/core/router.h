// Router: the method-and-path route table of one web application.
//
// Routes are registered before serving begins; afterwards the table is read-only and shared by
// every reactor thread without locks. A GET route answers HEAD of its path through the same
// handler (the response writer leaves the body out and keeps its Content-Length) unless it was
// registered with Head::kNotAnswered or a HEAD route of its own matches first. Dispatch answers
// unmatched requests itself (400 for an unknown method, 405 with Allow, 404 "Cannot METHOD PATH").
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/http/wire/exchange.h"

namespace kv::http {

using Handler = std::function<void(const Request&, Response&)>;

class Router {
 public:
  // What a GET route does with HEAD requests of its path.
  enum class Head : uint8_t { kSameHandler, kNotAnswered };

  // One registered route as the table holds it, for tests that go through every route.
  struct Listing {
    std::string_view method;
    std::string_view path;  // normalised
    bool answers_head;      // a GET route that also answers HEAD
  };

  // Registers `handler` for `method` (one of the nine recognised names) and `path` (matched
  // against the routing path: lower case, trailing slashes trimmed). `head` matters for GET only.
  void Handle(std::string_view method, std::string_view path, Handler handler,
              Head head = Head::kSameHandler);

  // Runs the first matching handler, or writes the router's own error answer. Reads the
  // request's method, routing_path (to match) and path (for the not-found text). For HEAD, the
  // HEAD routes are tried first, then the GET routes that answer HEAD, each in registration order.
  void Dispatch(const Request& request, Response& response) const;

  // Every route in registration order.
  std::vector<Listing> Routes() const;

 private:
  // The place of `method` among the recognised names, or -1.
  static int MethodIndex(std::string_view method);
  // Whether a request of the method at `method` finds a route of `path`.
  bool Routed(int method, std::string_view path) const;

  struct Route {
    int method = -1;  // its place among the recognised names
    std::string path;
    Handler handler;
    bool answers_head = false;
  };
  std::vector<Route> routes_;
};

}  // namespace kv::http
