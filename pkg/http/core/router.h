// Router: the method-and-path route table of one web application.
//
// Routes are registered before serving begins; afterwards the table is read-only and shared by
// every reactor thread without locks. Dispatch answers unmatched requests itself (400 for an
// unknown method, 405 with Allow, 404 "Cannot METHOD PATH").
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/http/wire/exchange.h"

namespace kv::http {

using Handler = std::function<void(const Request&, Response&)>;

class Router {
 public:
  // Registers `handler` for `method` (one of the nine recognised names) and `path` (matched
  // against the routing path: lower case, trailing slashes trimmed).
  void Handle(std::string_view method, std::string_view path, Handler handler);

  // Runs the first matching handler, or writes the router's own error answer. Reads the
  // request's method, routing_path (to match) and path (for the not-found text).
  void Dispatch(const Request& request, Response& response) const;

  // Whether `method` is byte for byte one of GET, HEAD, POST, PUT, DELETE, CONNECT, OPTIONS,
  // TRACE, PATCH.
  static bool IsRecognisedMethod(std::string_view method);

 private:
  // The place of `method` among the recognised names, or -1.
  static int MethodIndex(std::string_view method);

  struct Route {
    int method = -1;  // its place among the recognised names
    std::string path;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace kv::http
