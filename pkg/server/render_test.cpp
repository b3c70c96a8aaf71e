/*
 * Drives Render with a request, an empty response and a component, then checks the status, content
 * type, extra headers and body left on the response. Two small components stand in for the index
 * page: one fails after writing half its output, the other writes a fixed paragraph. The failure
 * tests expect Render itself to return ok, because a bad target or a failed component has become
 * an answer on the response. Several tests also compare the buffer pool's counters before and
 * after, so the snapshot must be taken before Render runs.
 */
#include "pkg/server/render.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/server/index_component.h"
#include "pkg/server/render_buffer_pool.h"

namespace kv::server {
namespace {

// The type expected on the plain-text failure answer. A page that renders without a type option is
// expected to have "text/html" instead.
constexpr std::string_view kDefaultType = "text/plain; charset=utf-8";

// Writes before it fails, so a test comparing the whole body also shows that the written half was
// dropped. The error's text should reach an error responder, but not the plain-text answer.
class FailingComponent final : public Component {
 public:
  Error Render(const RenderContext&, OutputWriter& writer) const override {
    // Partial output must never reach the response.
    static_cast<void>(writer.Write("<div>half"));
    return Error::Failure("template exploded");
  }
};

// Its body differs from the index page's, which lets a test tell which of the two components was
// rendered.
class FixedComponent final : public Component {
 public:
  Error Render(const RenderContext&, OutputWriter& writer) const override {
    return writer.Write("<p>fixed</p>");
  }
};

http::Request RequestFor(std::string_view target) {
  http::Request request;
  request.method = "GET";
  request.target = target;
  return request;
}

// Checks that one Render gave back every buffer it took.
class PoolBalance {
 public:
  // Takes the starting counts, so construct it just before the Render under test; taken() and
  // released() then give the difference since that point.
  PoolBalance() : before_(RenderBufferPool::ThisThreadCounters()) {}
  uint64_t taken() const { return RenderBufferPool::ThisThreadCounters().taken - before_.taken; }
  uint64_t released() const { return RenderBufferPool::ThisThreadCounters().released - before_.released; }

 private:
  RenderBufferPool::Counters before_;
};

TEST(Render, ServesTheIndexPageAsHtml) {
  const http::Request request = RequestFor("/");
  http::Response response;
  PoolBalance balance;
  ASSERT_TRUE(Render(request, response, IndexComponent("test")).ok());

  EXPECT_EQ(response.status(), 0);  // none set: written as 200
  EXPECT_EQ(response.content_type(), "text/html");
  EXPECT_EQ(response.extra_headers(), "");
  const std::string& body = response.body();
  EXPECT_EQ(body.rfind(R"(<div class="copyright">&copy; )", 0), 0u) << body;
  // The prefix above is 30 bytes long, so this leaves 10 bytes for the rest of the page, whose
  // content is not compared.
  EXPECT_EQ(body.size(), 40u);
  EXPECT_EQ(balance.taken(), 1u);
  EXPECT_EQ(balance.released(), 1u);
}

TEST(Render, OptionsAdjustTheSettingsInOrder) {
  struct Case {
    const char* name;
    // An initializer_list does not own its elements. Written inside the initializer of `cases`,
    // their arrays live as long as `cases`; a list copied in from a shorter-lived one would
    // dangle.
    std::initializer_list<RenderOption> options;
    int status;
    std::string_view type;
  };
  const FixedComponent fixed;
  const Case cases[] = {
      {"none", {}, 0, "text/html"},
      {"status", {WithStatusCode(201)}, 201, "text/html"},
      {"type", {WithContentType("application/xhtml+xml")}, 0, "application/xhtml+xml"},
      {"last wins", {WithContentType("a/b"), WithStatusCode(202), WithContentType("c/d")}, 202, "c/d"},
      {"zero status keeps none", {WithStatusCode(0)}, 0, "text/html"},
      {"component swapped", {[&fixed](RenderSettings& s) { s.component = &fixed; }}, 0, "text/html"},
  };
  for (const Case& c : cases) {
    const http::Request request = RequestFor("/");
    http::Response response;
    ASSERT_TRUE(Render(request, response, IndexComponent("test"), c.options).ok());
    EXPECT_EQ(response.status(), c.status) << c.name;
    EXPECT_EQ(response.content_type(), c.type) << c.name;
    // This option replaces the IndexComponent passed as the argument, so the fixed body proves
    // that the settings' component is the one rendered.
    if (std::string_view(c.name) == "component swapped") {
      EXPECT_EQ(response.body(), "<p>fixed</p>");
    } else {
      EXPECT_EQ(response.body().size(), 40u) << c.name;
    }
  }
}

TEST(Render, TargetFailingTheUrlCheckGets500WithoutRendering) {
  // In order: a "%" without hex digits after a "#", which is not cut off as a query is; a "%" at
  // the very end; neither a leading "/" nor a scheme; and a space in the authority.
  for (std::string_view target : {"/#%zz", "/%", "no-scheme", "http://ho st/"}) {
    const http::Request request = RequestFor(target);
    http::Response response;
    PoolBalance balance;
    ASSERT_TRUE(Render(request, response, IndexComponent("test")).ok());
    EXPECT_EQ(response.status(), 500) << target;
    EXPECT_FALSE(response.content_type_set()) << target;
    EXPECT_EQ(response.body(), "Internal Server Error") << target;
    // No buffer taken means the target was refused before rendering began.
    EXPECT_EQ(balance.taken(), 0u);
  }
}

TEST(Render, EmptyTargetIsCheckedAsSlash) {
  const http::Request request = RequestFor("");
  http::Response response;
  ASSERT_TRUE(Render(request, response, IndexComponent("test")).ok());
  EXPECT_EQ(response.status(), 0);
  EXPECT_EQ(response.body().size(), 40u);
}

TEST(Render, RenderFailureWithoutResponderGetsThePlainTextAnswer) {
  const http::Request request = RequestFor("/");
  http::Response response;
  PoolBalance balance;
  // The 201 asked for here must not survive the failure: the answer below has status 500.
  ASSERT_TRUE(Render(request, response, FailingComponent(), {WithStatusCode(201)}).ok());

  EXPECT_EQ(response.status(), 500);
  EXPECT_EQ(response.content_type(), kDefaultType);
  EXPECT_TRUE(response.content_type_set());
  EXPECT_EQ(response.extra_headers(), "X-Content-Type-Options: nosniff\r\n");
  // Spelled out rather than taken from kRenderFailureBody, so a change to the text itself fails
  // here.
  EXPECT_EQ(response.body(), "vitrine-render: failed to render template\n");
  EXPECT_EQ(balance.taken(), 1u);
  EXPECT_EQ(balance.released(), 1u);
}

TEST(Render, RenderFailureWithResponderLetsItsHandlerAnswer) {
  const http::Request request = RequestFor("/");
  http::Response response;
  std::string seen_error;
  std::string type_when_handler_ran;
  auto responder = [&](const http::Request& r, const Error& failure) -> http::Handler {
    seen_error = failure.message();
    EXPECT_EQ(r.target, "/");
    // The handler runs after the responder has returned, so what it captures by reference has to
    // be a local of the test, not of the responder.
    return [&](const http::Request&, http::Response& w) {
      type_when_handler_ran = w.content_type();
      w.SetStatus(503);
      w.AddHeader("Retry-After", "1");
      w.AppendBody("<p>later</p>");
    };
  };
  PoolBalance balance;
  ASSERT_TRUE(Render(request, response, FailingComponent(),
                     {WithContentType("application/xhtml+xml"), WithErrorResponder(responder)})
                  .ok());

  EXPECT_EQ(seen_error, "template exploded");
  // The type chosen by the option is already on the response when the handler starts, so a handler
  // that sets none keeps it.
  EXPECT_EQ(type_when_handler_ran, "application/xhtml+xml");
  EXPECT_EQ(response.status(), 503);
  // With a handler answering, the nosniff header of the plain-text answer is absent.
  EXPECT_EQ(response.extra_headers(), "Retry-After: 1\r\n");
  EXPECT_EQ(response.body(), "<p>later</p>");
  EXPECT_EQ(balance.taken(), balance.released());
}

TEST(Render, ResponderWithoutHandlerFallsBackToThePlainTextAnswer) {
  const http::Request request = RequestFor("/");
  http::Response response;
  // A default-constructed handler is how a responder declines to answer.
  ErrorResponder responder = [](const http::Request&, const Error&) { return http::Handler(); };
  ASSERT_TRUE(Render(request, response, FailingComponent(), {WithErrorResponder(responder)}).ok());
  EXPECT_EQ(response.status(), 500);
  EXPECT_EQ(response.content_type(), kDefaultType);
  EXPECT_EQ(response.body(), kRenderFailureBody);
}

TEST(Render, MissingComponentIsARenderFailure) {
  const http::Request request = RequestFor("/");
  http::Response response;
  ASSERT_TRUE(
      Render(request, response, IndexComponent("test"), {[](RenderSettings& s) { s.component = nullptr; }})
          .ok());
  EXPECT_EQ(response.status(), 500);
  EXPECT_EQ(response.body(), kRenderFailureBody);
}

}  // namespace
}  // namespace kv::server
