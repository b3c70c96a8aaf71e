/*
 * Checks the path a request takes from its raw target to an answer: the target is split into path
 * and query, the path is normalised for matching, and the router either runs a handler or answers
 * 400, 404 or 405 itself. The fixture drives that whole chain against a one-page site, while the
 * plain tests call single steps or fill in a Request by hand. Handlers leave a mark in a string
 * when they run, which is how a test tells a route's answer from the router's own.
 */
#include "pkg/http/core/router.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/http/wire/html_escape.h"
#include "pkg/http/wire/request_target.h"

namespace kv::http {
namespace {

// Owns copies of its strings, because the Response they come from is local to Send.
struct Answer {
  int status;
  std::string body;
  std::string headers;
  std::string handled_by;
};

// The route table of the site: GET and HEAD of "/", each recording that it ran.
class SiteRouter : public testing::Test {
 protected:
  SiteRouter() {
    router_.Handle("HEAD", "/", [this](const Request&, Response& r) { Serve("HEAD /", r); });
    router_.Handle("GET", "/", [this](const Request&, Response& r) { Serve("GET /", r); });
  }

  // Runs the same steps for each case: split the target, derive the routing path from the split
  // path, then dispatch. The default host is valid, so only cases that pass another one test the
  // Host header.
  Answer Send(std::string_view method, std::string_view target, std::string_view host = "h") {
    Request request;
    request.method = method;
    request.target = target;
    TargetParts parts = SplitRequestTarget(target, host);
    request.path = parts.path;
    request.query = parts.query;
    request.routing_path = RoutingPathOf(parts.path, scratch_);
    Response response;
    // Without this, a request the router answers itself would still show the route of the previous
    // Send.
    handled_by_.clear();
    router_.Dispatch(request, response);
    return {response.status(), response.body(), std::string(response.extra_headers()), handled_by_};
  }

  // Sets no status, so a request that reached a handler is expected to report 0 rather than 200.
  void Serve(const char* route, Response& response) {
    handled_by_ = route;
    response.SetContentType("text/html");
    response.AppendBody("page");
  }

  Router router_;
  // Working storage for RoutingPathOf, kept in the fixture so that it outlives the Request that
  // Send builds.
  std::string scratch_;
  std::string handled_by_;
};

struct RouteCase {
  const char* method;
  const char* target;
  int status;
  const char* body;
  const char* handled_by;  // "" when the router answered itself
};

TEST_F(SiteRouter, MatchesMethodsAndPathsAsTheTableSays) {
  // A 405 needs a path that some route has: PUT is a known method, yet "/missing" gives 404.
  // Methods are case-sensitive, so "get" is a 400. "//" is not the root, since its routing path is
  // empty. The 404 text shows the path as sent, in its own case and with "%3C" undecoded, but
  // HTML-escaped; a control byte or a bad host leaves the path empty, hence "Cannot GET " with
  // nothing after it.
  const RouteCase cases[] = {
      {"GET", "/", 0, "page", "GET /"},
      {"HEAD", "/", 0, "page", "HEAD /"},
      {"GET", "/?page=2", 0, "page", "GET /"},
      {"GET", "/#top", 0, "page", "GET /"},
      {"GET", "HTTP://HOST/", 0, "page", "GET /"},
      {"GET", "http://host", 0, "page", "GET /"},
      {"GET", "http://host?x=1", 0, "page", "GET /"},
      {"GET", "//", 404, "Cannot GET //", ""},
      {"GET", "/index.html", 404, "Cannot GET /index.html", ""},
      {"GET", "/INDEX.html", 404, "Cannot GET /INDEX.html", ""},
      {"GET", "/<b>", 404, "Cannot GET /&lt;b&gt;", ""},
      {"GET", "/a&'\"", 404, "Cannot GET /a&amp;&#39;&#34;", ""},
      {"GET", "/%3Cb%3E", 404, "Cannot GET /%3Cb%3E", ""},
      {"GET", "/x\x01y", 404, "Cannot GET ", ""},
      {"GET", "/x\x7fy", 404, "Cannot GET ", ""},
      {"GET", "http://bad host/", 404, "Cannot GET ", ""},
      {"PUT", "/missing", 404, "Cannot PUT /missing", ""},
      {"POST", "/", 405, "Method Not Allowed", ""},
      {"OPTIONS", "/", 405, "Method Not Allowed", ""},
      {"PATCH", "http://host/", 405, "Method Not Allowed", ""},
      {"get", "/", 400, "Invalid http method", ""},
      {"GETS", "/", 400, "Invalid http method", ""},
      {"", "/", 400, "Invalid http method", ""},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Answer answer = Send(c.method, c.target);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.handled_by, c.handled_by);
    EXPECT_EQ(answer.headers, c.status == 405 ? "Allow: GET, HEAD\r\n" : "");
  }
}

// A target without a host of its own is judged by the Host header: a space or a non-numeric port
// voids the path, while a bracketed IPv6 address or an empty header still reaches the route.
TEST_F(SiteRouter, MalformedHostHeaderGivesAnEmptyPath) {
  EXPECT_EQ(Send("GET", "/", "exa mple").body, "Cannot GET ");
  EXPECT_EQ(Send("GET", "/", "host:port").body, "Cannot GET ");
  EXPECT_EQ(Send("GET", "/", "[::1]:8080").handled_by, "GET /");
  EXPECT_EQ(Send("GET", "/", "").handled_by, "GET /");
}

// Registered paths are normalised like requested ones: "/Items/" counts as "/items", which is why
// PATCH appears in the Allow list below.
TEST(Router, RoutesOfOneMethodAreTriedInRegistrationOrderAndAllowListsInMethodOrder) {
  Router router;
  std::string ran;
  router.Handle("PATCH", "/Items/", [&](const Request&, Response&) { ran = "patch"; });
  router.Handle("DELETE", "/items", [&](const Request&, Response&) { ran = "delete 1"; });
  router.Handle("DELETE", "/items", [&](const Request&, Response&) { ran = "delete 2"; });
  router.Handle("GET", "/items", [&](const Request&, Response&) { ran = "get"; });

  std::string scratch;
  Request request;
  request.method = "DELETE";
  request.path = "/ITEMS//";
  request.routing_path = RoutingPathOf(request.path, scratch);
  Response response;
  router.Dispatch(request, response);
  EXPECT_EQ(ran, "delete 1");

  // Cleared so that an empty string afterwards proves that no handler ran for the POST.
  ran.clear();
  request.method = "POST";
  response.Reset();
  router.Dispatch(request, response);
  EXPECT_EQ(ran, "");
  EXPECT_EQ(response.status(), 405);
  EXPECT_EQ(response.extra_headers(), "Allow: GET, HEAD, DELETE, PATCH\r\n");  // GET answers HEAD too
  EXPECT_EQ(response.content_type(), "text/plain; charset=utf-8");
}

// The fragment is cut at the first '#', so "/a?x#frag?no" keeps only "x" as its query. An absolute
// target without a path gets "/", and an invalid target loses both parts.
TEST(RequestTarget, SplitsPathAndQuery) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  } cases[] = {
      {"/", "/", ""},
      {"/a/b?x=1&y=2", "/a/b", "x=1&y=2"},
      {"/a?x#frag?no", "/a", "x"},
      {"/a#f", "/a", ""},
      {"https://Host:8443/p/q?z", "/p/q", "z"},
      {"http://host#f", "/", ""},
      {"*", "*", ""},
      {"http://ho<st/", "", ""},
      {"/tab\there", "", ""},
  };
  for (const Case& c : cases) {
    TargetParts parts = SplitRequestTarget(c.target, "");
    EXPECT_EQ(parts.path, c.path) << c.target;
    EXPECT_EQ(parts.query, c.query) << c.target;
  }
}

// Trailing slashes go, except when the path is exactly "/"; "//" therefore becomes empty and
// cannot match the root. Lowering also touches escapes without decoding them: "/%2F" becomes
// "/%2f".
TEST(RequestTarget, RoutingPathIsLoweredAndTrimmed) {
  std::string scratch;
  EXPECT_EQ(RoutingPathOf("/", scratch), "/");
  EXPECT_EQ(RoutingPathOf("//", scratch), "");
  EXPECT_EQ(RoutingPathOf("///", scratch), "");
  EXPECT_EQ(RoutingPathOf("/About/", scratch), "/about");
  EXPECT_EQ(RoutingPathOf("/a//", scratch), "/a");
  EXPECT_EQ(RoutingPathOf("/%2F", scratch), "/%2f");
  EXPECT_EQ(RoutingPathOf("", scratch), "");
  EXPECT_EQ(RoutingPathOf("*", scratch), "*");
}

TEST(RequestTarget, HostValidity) {
  // The name may be empty or hold non-ASCII bytes, and a colon may stand without port digits.
  for (const char* good :
       {"", "example.com", "example.com:80", "EXAMPLE.com:", "127.0.0.1:8080", "[::1]", "[fe80::1%25eth0]:80",
        "xn--bcher-kva.example", "a_b~c", ":8080", "caf\xc3\xa9.example:1"}) {
    EXPECT_TRUE(IsValidHost(good)) << good;
  }
  // Outside brackets a second colon is refused, and a port takes digits only, so even a trailing
  // space fails.
  for (const char* bad : {"a b", "a/b", "a:b:c", "host:8o", "[::1", "[]", "[::1]x", "a@b", "a\"b", "<x>",
                          "host:80:", "host::80", "ho\x01st", "host:\xc3", "host:80 "}) {
    EXPECT_FALSE(IsValidHost(bad)) << bad;
  }
}

TEST(HtmlEscape, EscapesTheFiveBytesAndNothingElse) {
  EXPECT_EQ(HtmlEscape(""), "");
  EXPECT_EQ(HtmlEscape("plain /path?x=1"), "plain /path?x=1");
  EXPECT_EQ(HtmlEscape("<a href=\"x\">Tom & Jerry's</a>"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
  // Escaping does not recognise text that is already escaped, so applying it twice changes the
  // result.
  EXPECT_EQ(HtmlEscape("&amp;"), "&amp;amp;");
  EXPECT_EQ(HtmlEscape("\xc3\xa9\x01"), "\xc3\xa9\x01");
  std::string out = "keep:";
  AppendHtmlEscaped(">", out);
  EXPECT_EQ(out, "keep:&gt;");
}

TEST(Router, AGetRouteAnswersHeadThroughItsHandlerUnlessItSaysOtherwise) {
  Router router;
  std::string ran;
  router.Handle("GET", "/about", [&](const Request&, Response& r) {
    ran = "about";
    r.AppendBody("about page");
  });
  router.Handle(
      "GET", "/feed", [&](const Request&, Response&) { ran = "feed"; }, Router::Head::kNotAnswered);
  router.Handle("GET", "/both", [&](const Request&, Response&) { ran = "get both"; });
  router.Handle("HEAD", "/both", [&](const Request&, Response&) { ran = "head both"; });
  const auto send = [&](std::string_view method, std::string_view path) {
    Request request;
    request.method = method;
    request.path = path;
    // These paths are already lower case without a trailing slash, so they serve as their own
    // routing paths.
    request.routing_path = path;
    Response response;
    ran.clear();
    router.Dispatch(request, response);
    return response;
  };
  // HEAD on "/feed" gives 405 and an Allow list without HEAD, because that route opted out.
  struct {
    const char* method;
    const char* path;
    int status;
    const char* ran;
    const char* headers;
  } cases[] = {
      {"HEAD", "/about", 0, "about", ""},
      {"POST", "/about", 405, "", "Allow: GET, HEAD\r\n"},
      {"HEAD", "/feed", 405, "", "Allow: GET\r\n"},
      {"GET", "/feed", 0, "feed", ""},
      {"HEAD", "/both", 0, "head both", ""},  // a HEAD route of its own comes first
      {"PUT", "/both", 405, "", "Allow: GET, HEAD\r\n"},
      {"HEAD", "/missing", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const Response response = send(c.method, c.path);
    EXPECT_EQ(response.status(), c.status);
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(response.extra_headers(), c.headers);
  }
  EXPECT_EQ(send("HEAD", "/about").body(), "about page");  // the writer leaves it out on the wire
  const std::vector<Router::Listing> routes = router.Routes();
  // Stops the test here on a wrong count, before the indexing below could run past the end.
  ASSERT_EQ(routes.size(), 4u);
  EXPECT_EQ(routes[0].method, "GET");
  EXPECT_EQ(routes[0].path, "/about");
  EXPECT_TRUE(routes[0].answers_head);
  EXPECT_FALSE(routes[1].answers_head);
  // The last entry is the HEAD route of "/both"; the flag marks a GET route that also answers
  // HEAD, not a HEAD route itself.
  EXPECT_FALSE(routes[3].answers_head);
}

}  // namespace
}  // namespace kv::http
