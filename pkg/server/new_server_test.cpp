/*
 * Sends hand-built requests through a router set up by NewServer, with no socket or engine
 * involved, and checks the response objects. One test compares a table of methods and paths with
 * exact answers, including the router's own 400, 404 and 405. The other walks the registered
 * routes, so a GET route added later is checked for its HEAD answer without editing the test.
 */
#include "pkg/server/new_server.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "pkg/http/core/router.h"

namespace kv::server {
namespace {

std::string CurrentPage() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Composed separately from the component, using the process's current time zone as the page
  // does.
  return R"(<div class="copyright">&copy; )" + std::to_string(local.tm_year + 1900) + "</div>";
}

struct RouteCase {
  std::string_view method;
  std::string_view path;
  // 0 means no status was set: Render leaves it alone unless an option gives a code.
  int status;
  std::string_view content_type;
  std::string body;  // empty: the current page
  std::string_view extra_headers;
};

TEST(NewServer, RoutesGetAndHeadOfSlashToTheIndexPage) {
  http::Router app;
  NewServer(app);
  const RouteCase cases[] = {
      {"GET", "/", 0, "text/html", "", ""},
      {"HEAD", "/", 0, "text/html", "", ""},  // the engine leaves the body out on the wire
      {"POST", "/", 405, "text/plain; charset=utf-8", "Method Not Allowed", "Allow: GET, HEAD\r\n"},
      {"OPTIONS", "/", 405, "text/plain; charset=utf-8", "Method Not Allowed", "Allow: GET, HEAD\r\n"},
      {"GET", "/index.html", 404, "text/plain; charset=utf-8", "Cannot GET /index.html", ""},
      {"get", "/", 400, "text/plain; charset=utf-8", "Invalid http method", ""},
  };
  for (const RouteCase& c : cases) {
    http::Request request;
    request.method = c.method;
    // Render checks the target's syntax and answers 500 when it is invalid, so the target must be
    // filled in as well as the path.
    request.target = c.path;
    request.path = c.path;
    request.routing_path = c.path;
    http::Response response;
    app.Dispatch(request, response);
    const std::string want = c.body.empty() ? CurrentPage() : c.body;
    EXPECT_EQ(response.status(), c.status) << c.method << ' ' << c.path;
    EXPECT_EQ(response.content_type(), c.content_type) << c.method << ' ' << c.path;
    EXPECT_EQ(response.body(), want) << c.method << ' ' << c.path;
    EXPECT_EQ(response.extra_headers(), c.extra_headers) << c.method << ' ' << c.path;
  }
}

// Starts from a new request and response at each call, so nothing from the GET answer can carry
// over into the HEAD answer compared with it.
http::Response Answer(const http::Router& app, std::string_view method, std::string_view path) {
  http::Request request;
  request.method = method;
  request.target = path;
  request.path = path;
  request.routing_path = path;
  http::Response response;
  app.Dispatch(request, response);
  return response;
}

// Whatever a GET route answers, HEAD of its path answers the same (the engine leaves the body
// out on the wire and keeps its Content-Length), unless the route says it does not.
TEST(NewServer, EveryGetRouteAnswersHeadAlike) {
  http::Router app;
  NewServer(app);
  int get_routes = 0;
  for (const http::Router::Listing& route : app.Routes()) {
    if (route.method != "GET") continue;
    ++get_routes;
    SCOPED_TRACE(std::string(route.path));
    EXPECT_TRUE(route.answers_head);
    const http::Response get = Answer(app, "GET", route.path);
    const http::Response head = Answer(app, "HEAD", route.path);
    EXPECT_NE(head.status(), 405);
    EXPECT_EQ(head.status(), get.status());
    EXPECT_EQ(head.content_type(), get.content_type());
    EXPECT_EQ(head.extra_headers(), get.extra_headers());
    EXPECT_EQ(head.body().size(), get.body().size());
  }
  // Without this, an empty route list would skip the loop and pass with nothing checked.
  EXPECT_GE(get_routes, 1);
}

}  // namespace
}  // namespace kv::server
