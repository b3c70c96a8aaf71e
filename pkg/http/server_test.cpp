/*
 * Runs the web server in-process and talks to it over loopback sockets, checking answers byte by
 * byte on each backend. A fixture starts a fresh server per test with a small set of routes. The
 * tests then send raw request text through a client and take the status line, headers and body out
 * of the reply with small string helpers. Two derived fixtures change only the settings, to test a
 * cap of two connections and a single reactor thread. The tests that need no running backend call
 * the server's stop and the listener function directly.
 */
#include "pkg/http/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/http/loopback_client.h"

namespace kv::http {
namespace {

using testing::LoopbackClient;
using testing::TestServer;

constexpr size_t kBigBody = 16384;

// The handlers are small on purpose: each body shows which handler ran, so a test can match
// answers to requests.
void SiteRoutes(Router& router) {
  auto index = [](const Request&, Response& response) {
    response.SetContentType("text/html");
    response.AppendBody("<p>index</p>");
  };
  router.Handle("HEAD", "/", index);
  router.Handle("GET", "/", index);
  // The body repeats the request's own path. When several requests are pipelined, an answer that
  // is lost, duplicated or out of order therefore shows up as a wrong body.
  for (const char* path : {"/a", "/b", "/c"}) {
    router.Handle("GET", path,
                  [](const Request& request, Response& response) { response.AppendBody(request.path); });
  }
  router.Handle("POST", "/upload",
                [](const Request&, Response& response) { response.AppendBody("uploaded"); });
  router.Handle("GET", "/throw", [](const Request&, Response& response) {
    // Written before the throw so that a test can see it discarded: the client must get exactly
    // the 500 text, with no "half" in front.
    response.AppendBody("half");
    throw std::runtime_error("handler bug");
  });
  router.Handle("GET", "/big",
                [](const Request&, Response& response) { response.body().assign(kBigBody, 'x'); });
  // More than any socket buffers hold: a client that does not read keeps this answer in flight.
  router.Handle("GET", "/huge",
                [](const Request&, Response& response) { response.body().assign(kMaxBodyBytes * 2, 'y'); });
}

// A client whose small receive buffer keeps a large answer in flight while it does not read.
std::unique_ptr<LoopbackClient> NarrowClient(int port) {
  // Created unconnected because the receive buffer has to be small before the handshake. TCP
  // settles its window scaling there, and a buffer shrunk later could already have let a larger
  // window be announced.
  auto client = std::make_unique<LoopbackClient>(port, /*connect_now=*/false);
  int size = 4096;
  setsockopt(client->fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  client->Connect();
  return client;
}

// Waits until the server has begun to answer on `client` (one byte arrived, left unread).
bool AnswerBegun(const LoopbackClient& client) {
  char byte;
  ssize_t got;
  do {
    // MSG_PEEK leaves the byte queued, so a later read still sees the whole answer. The call
    // blocks until something arrives; an end of stream gives 0 and a failure -1, and both make the
    // result false.
    got = recv(client.fd(), &byte, 1, MSG_PEEK);
  } while (got < 0 && errno == EINTR);  // a ring's teardown on this thread may interrupt it
  return got == 1;
}

// Without a CRLF, find gives npos and the whole text is returned, so a failed comparison prints
// what actually came.
std::string StatusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// Gives everything behind the first blank line, without looking at Content-Length. After ReadToEnd
// that includes any further answer, so an exact comparison also proves that nothing followed.
std::string Body(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

bool HasHeader(const std::string& response, std::string_view line) {
  // The +2 keeps the CRLF that ends the last header line, so that line can match too, and the
  // status line's own CRLF stands before the first header. Without a blank line npos + 2 wraps to
  // 1, which leaves one character and no match.
  std::string head = response.substr(0, response.find("\r\n\r\n") + 2);
  return head.find("\r\n" + std::string(line) + "\r\n") != std::string::npos;
}

// Every test of a served engine runs once per backend. A backend the kernel refuses here (io_uring
// in a container that filters it) is skipped, and says so.
class Served : public ::testing::TestWithParam<Engine> {
 protected:
  // Derived fixtures pass other settings through here. The engine is not among them: SetUp fills
  // it in from the test parameter.
  explicit Served(ServerSettings settings = {.max_connections = 262144, .reactor_threads = 2})
      : settings_(settings) {}

  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so no server is built, and the test body does not run and
    // never touches the empty server_.
    if (testing::RefusedHere(GetParam())) GTEST_SKIP() << "the kernel refuses io_uring here";
    // Must come before the emplace below, which hands the settings to the server.
    settings_.engine = GetParam();
    server_.emplace(settings_, SiteRoutes);
  }

  ServerSettings settings_;
  // Optional because it can only be built in SetUp, once the engine is known and found usable; it
  // stays empty in a skipped test.
  std::optional<TestServer> server_;
};

KV_ON_EACH_BACKEND(Served);

TEST_P(Served, ServesTheIndexWithDateTypeAndLengthInOrder) {
  LoopbackClient client(server_->port());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  std::string response = client.ReadResponse();
  ASSERT_EQ(StatusLine(response), "HTTP/1.1 200 OK");
  // "HTTP/1.1 200 OK\r\nDate: " + 29 bytes of date.
  EXPECT_EQ(response.substr(17, 6), "Date: ");
  // The offsets add up as 17 for the status line with its CRLF, 6 for "Date: ", 29 for the date
  // and 2 for its CRLF, so the comparison starts at byte 54. Comparing all the rest at once fixes
  // the header order and rules out any extra header. The body "<p>index</p>" is 12 bytes.
  EXPECT_EQ(response.substr(17 + 6 + 29 + 2),
            "Content-Type: text/html\r\nContent-Length: 12\r\n\r\n<p>index</p>");
  EXPECT_EQ(response.find("Server"), std::string::npos);
}

TEST_P(Served, KeepsTheConnectionForTheNextRequest) {
  LoopbackClient client(server_->port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::string response = client.ReadResponse();
    EXPECT_EQ(StatusLine(response), "HTTP/1.1 200 OK");
    EXPECT_EQ(Body(response), "/a");
    EXPECT_FALSE(HasHeader(response, "Connection: close"));
  }
  ASSERT_TRUE(client.Send("HEAD / HTTP/1.1\r\n\r\n"));
  // The client has to be told that this answers a HEAD: Content-Length says 12, but no body
  // follows, and a reader that trusted the length would wait for it.
  std::string head = client.ReadResponse(/*head_request=*/true);
  EXPECT_TRUE(HasHeader(head, "Content-Length: 12"));
  EXPECT_EQ(Body(head), "");
  ASSERT_TRUE(client.Send("GET /b HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(Body(client.ReadResponse()), "/b");  // no stray body bytes after the HEAD answer
}

TEST_P(Served, AnswersPipelinedRequestsInOrder) {
  LoopbackClient client(server_->port());
  // The third request has an extra CRLF in front of it. An empty line between requests must be
  // skipped, not taken for a request line.
  ASSERT_TRUE(client.Send("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n\r\nGET /c HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(Body(client.ReadResponse()), "/a");
  EXPECT_EQ(Body(client.ReadResponse()), "/b");
  EXPECT_EQ(Body(client.ReadResponse()), "/c");

  // An answer larger than the output block between small ones keeps its place.
  ASSERT_TRUE(client.Send("GET /a HTTP/1.1\r\n\r\nGET /big HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(Body(client.ReadResponse()), "/a");
  EXPECT_EQ(Body(client.ReadResponse()), std::string(kBigBody, 'x'));
  EXPECT_EQ(Body(client.ReadResponse()), "/b");
}

TEST_P(Served, RequestsSplitAcrossReadsAreAnswered) {
  LoopbackClient client(server_->port());
  // The long header makes the request 338 bytes, sent one at a time below, so the head normally
  // reaches the parser in many pieces. The kernel may still join some of them.
  std::string request = "GET /c HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(300, 'v') + "\r\n\r\n";
  for (char c : request) {
    ASSERT_TRUE(client.Send(std::string_view(&c, 1)));
  }
  EXPECT_EQ(Body(client.ReadResponse()), "/c");
}

// The three errors are a method in lower case, a known path with a method it lacks, and an unknown
// path. In each the request itself was read to its end, so the server knows where the next one
// starts and can go on; the final /a proves it.
TEST_P(Served, RoutingErrorsKeepTheConnectionOpen) {
  LoopbackClient client(server_->port());
  ASSERT_TRUE(
      client.Send("get / HTTP/1.1\r\n\r\nPOST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"
                  "GET /<b> HTTP/1.1\r\n\r\nGET /a HTTP/1.1\r\n\r\n"));
  std::string invalid = client.ReadResponse();
  EXPECT_EQ(StatusLine(invalid), "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(HasHeader(invalid, "Content-Type: text/plain; charset=utf-8"));
  EXPECT_EQ(Body(invalid), "Invalid http method");
  std::string not_allowed = client.ReadResponse();
  EXPECT_EQ(StatusLine(not_allowed), "HTTP/1.1 405 Method Not Allowed");
  // The routes were registered HEAD first, yet the header is expected as "GET, HEAD": its order
  // does not follow registration.
  EXPECT_TRUE(HasHeader(not_allowed, "Allow: GET, HEAD"));
  // The path is echoed in the answer, so its angle brackets must come back as entities rather than
  // as markup.
  EXPECT_EQ(Body(client.ReadResponse()), "Cannot GET /&lt;b&gt;");
  EXPECT_EQ(Body(client.ReadResponse()), "/a");
}

TEST_P(Served, ContinueIsSentBeforeTheBodyIsRead) {
  LoopbackClient client(server_->port());
  ASSERT_TRUE(client.Send("POST /upload HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  std::string interim = client.ReadResponse();
  // The interim answer is the blank-line-ended status line and nothing else. The client holds its
  // five bytes back until it has read it, so a server that waited for the body first would leave
  // both sides waiting.
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.Send("hello"));
  std::string response = client.ReadResponse();
  EXPECT_EQ(StatusLine(response), "HTTP/1.1 200 OK");
  EXPECT_EQ(Body(response), "uploaded");
}

TEST_P(Served, ReadsChunkedAndLengthBodiesThenServesTheNextRequest) {
  LoopbackClient client(server_->port());
  ASSERT_TRUE(client.Send("POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"));
  // Finishes the chunk cut after "hel", then adds a chunk with an extension, the last chunk, a
  // trailer field and the next request. All of it up to the blank line after the trailer has to be
  // consumed, or the leftover would be parsed as the start of GET /a.
  ASSERT_TRUE(client.Send("lo\r\n6;ext=1\r\n world\r\n0\r\nTrailer: x\r\n\r\nGET /a HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(Body(client.ReadResponse()), "uploaded");
  EXPECT_EQ(Body(client.ReadResponse()), "/a");

  // One MiB cannot be expected to arrive in a single read, and the next request follows in the
  // same send. The server must stop at exactly the declared length to find GET /b.
  std::string body(1 << 20, 'b');
  ASSERT_TRUE(client.Send("POST /upload HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body + "GET /b HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(Body(client.ReadResponse()), "uploaded");
  EXPECT_EQ(Body(client.ReadResponse()), "/b");
}

TEST_P(Served, BodyOfExactlyTheLimitIsAccepted) {
  LoopbackClient client(server_->port());
  std::string body(kMaxBodyBytes, 'b');
  // The literal has to equal kMaxBodyBytes, since the body sent next is sized by the constant. The
  // failure cases below use 4194305, one byte more, so the two tests pin the limit from both
  // sides.
  ASSERT_TRUE(client.Send("POST /upload HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n"));
  ASSERT_TRUE(client.Send(body));
  EXPECT_EQ(Body(client.ReadResponse()), "uploaded");
}

// The status line is compared whole, the body only by its start. An empty body_prefix therefore
// accepts any body.
struct FailureCase {
  const char* name;
  std::string request;
  const char* status_line;
  const char* body_prefix;
};

TEST_P(Served, FailuresAnswerOnceAndClose) {
  // The chunk size 400001 is hexadecimal for 4194305, one past the limit. It is refused on the
  // announced size, with no such amount of data ever sent, just as the first case is refused on
  // its Content-Length.
  const FailureCase cases[] = {
      {"body too large", "POST /upload HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large", "Request Entity Too Large"},
      {"head too large", "GET / HTTP/1.1\r\nX: " + std::string(5000, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "Request Header Fields Too Large"},
      {"no method", "JUSTONEWORD\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "error when reading request headers: cannot find http request method in"},
      {"broken chunk", "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request", ""},
      {"chunked past the limit", "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n400001\r\n",
       "HTTP/1.1 413 Request Entity Too Large", "Request Entity Too Large"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackClient client(server_->port());
    // A good request first: the failure must not lose the answer before it; nothing behind the
    // failure is answered.
    ASSERT_TRUE(client.Send("GET /a HTTP/1.1\r\n\r\n" + c.request + "GET /b HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(Body(client.ReadResponse()), "/a");
    // Returns only once the server ends the stream, so this also checks the close. The answer to
    // /a was already read, which leaves the failure's answer alone in the text.
    std::string rest = client.ReadToEnd();
    EXPECT_EQ(StatusLine(rest), c.status_line);
    EXPECT_TRUE(HasHeader(rest, "Content-Type: text/plain; charset=utf-8"));
    EXPECT_TRUE(HasHeader(rest, "Connection: close"));
    EXPECT_EQ(Body(rest).rfind(c.body_prefix, 0), 0u) << Body(rest);
    EXPECT_EQ(rest.find("/b"), std::string::npos);
  }
}

// The refusal goes out while the client is still sending the body. Closing then would reset the
// connection, and on a real network a reset can overtake the answer; so the server ends its side
// of the stream and reads and drops what still comes until the client ends its own.
TEST_P(Served, RefusedBodyIsDrainedRatherThanReset) {
  LoopbackClient client(server_->port());
  std::string chunk(65536, 'b');
  ASSERT_TRUE(client.Send("POST /upload HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n" + chunk));
  std::string response = client.ReadToEnd();
  EXPECT_EQ(StatusLine(response), "HTTP/1.1 413 Request Entity Too Large");
  EXPECT_EQ(Body(response), "Request Entity Too Large");
  // The pauses matter: a reset needs time to come back, and only a send after its arrival fails.
  // Several spaced sends would therefore expose one that a single immediate send could miss.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(client.Send(chunk)) << "reset after the answer, at send " << i;
  }
}

TEST_P(Served, Http10ClosesUnlessAskedToKeepAlive) {
  {
    LoopbackClient client(server_->port());
    ASSERT_TRUE(client.Send("GET /a HTTP/1.0\r\n\r\n"));
    std::string response = client.ReadToEnd();
    EXPECT_EQ(StatusLine(response), "HTTP/1.1 200 OK");
    EXPECT_TRUE(HasHeader(response, "Connection: close"));
    EXPECT_EQ(Body(response), "/a");
  }
  LoopbackClient client(server_->port());
  // Written "Keep-Alive" here and "keep-alive" in the next request: the option is matched without
  // regard to case. HTTP/1.0 closes by default, so the answer has to state that the connection
  // stays open.
  ASSERT_TRUE(client.Send("GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"));
  std::string response = client.ReadResponse();
  EXPECT_EQ(StatusLine(response), "HTTP/1.1 200 OK");
  EXPECT_TRUE(HasHeader(response, "Connection: keep-alive"));
  ASSERT_TRUE(client.Send("GET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_EQ(Body(client.ReadResponse()), "/b");
}

TEST_P(Served, ConnectionCloseIsHonouredAfterTheAnswer) {
  LoopbackClient client(server_->port());
  ASSERT_TRUE(client.Send("GET /a HTTP/1.1\r\nConnection: close\r\n\r\nGET /b HTTP/1.1\r\n\r\n"));
  std::string response = client.ReadToEnd();
  EXPECT_TRUE(HasHeader(response, "Connection: close"));
  EXPECT_EQ(Body(response), "/a");  // the request behind it gets no answer
}

// Leaving between requests is no error, so the server just closes. The second part sends a lone
// CRLF before leaving: an empty line does not count as the start of a request and must not bring
// the 400 that a cut-off head gets.
TEST_P(Served, ClientThatLeavesGetsNoAnswer) {
  {
    LoopbackClient client(server_->port());
    client.ShutdownWrite();
    EXPECT_EQ(client.ReadToEnd(), "");
  }
  LoopbackClient client(server_->port());
  ASSERT_TRUE(client.Send("GET /a HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(Body(client.ReadResponse()), "/a");
  ASSERT_TRUE(client.Send("\r\n"));
  client.ShutdownWrite();
  EXPECT_EQ(client.ReadToEnd(), "");
}

// The end of the client's stream can be seen together with the requests. It must not make the
// server drop requests that are already complete.
TEST_P(Served, HalfClosedClientGetsWhatItAskedForThenTheClose) {
  LoopbackClient client(server_->port());
  ASSERT_TRUE(client.Send("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n"));
  client.ShutdownWrite();
  std::string all = client.ReadToEnd();
  EXPECT_EQ(all.find("HTTP/1.1 200 OK"), 0u);
  EXPECT_NE(all.find("\r\n\r\n/a"), std::string::npos);
  EXPECT_NE(all.find("\r\n\r\n/b"), std::string::npos);
}

TEST_P(Served, HeadCutOffByTheClientIsABadRequest) {
  LoopbackClient client(server_->port());
  ASSERT_TRUE(client.Send("GET /a HTTP/1.1\r\nHost: h"));
  client.ShutdownWrite();
  std::string response = client.ReadToEnd();
  EXPECT_EQ(StatusLine(response), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(Body(response).rfind("error when reading request headers: ", 0), 0u) << response;
  // The 24 bytes are 15 for "GET /a HTTP/1.1", 2 for the CRLF and 7 for "Host: h". The doubled
  // backslashes are intended: the answer shows the line break as the visible characters \r\n, not
  // as a real one.
  EXPECT_NE(Body(response).find("Buffer size=24, contents: \"GET /a HTTP/1.1\\r\\nHost: h\""),
            std::string::npos)
      << response;
}

TEST_P(Served, BodyCutOffByTheClientIsABadRequest) {
  // One body is cut short of its Content-Length (3 of 100 bytes), the other inside a chunk (2 of
  // 5), because the two framings find their end in different ways.
  for (std::string request : {"POST /upload HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc",
                              "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"}) {
    SCOPED_TRACE(request);
    LoopbackClient client(server_->port());
    // The end of stream right behind the bytes: usually both arrive with one event, the case
    // where no further event would come to say the body will never be complete.
    ASSERT_TRUE(client.Send(request));
    client.ShutdownWrite();
    std::string response = client.ReadToEnd();
    EXPECT_EQ(StatusLine(response), "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(HasHeader(response, "Connection: close"));
    EXPECT_EQ(Body(response), "error when reading request body: unexpected EOF");
  }
}

TEST_P(Served, ThrowingHandlerGetsAServerErrorAndLeavesTheOthersServed) {
  LoopbackClient client(server_->port());
  ASSERT_TRUE(client.Send("GET /throw HTTP/1.1\r\n\r\n"));
  std::string response = client.ReadToEnd();
  EXPECT_EQ(StatusLine(response), "HTTP/1.1 500 Internal Server Error");
  EXPECT_TRUE(HasHeader(response, "Connection: close"));
  EXPECT_EQ(Body(response), "Internal Server Error");
  // A new connection, since the failed one was closed. It shows that the exception ended one
  // request and not the server.
  LoopbackClient other(server_->port());
  ASSERT_TRUE(other.Send("GET /a HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(Body(other.ReadResponse()), "/a");
}

TEST_P(Served, ServeReturnsNoErrorOnceTheListenerIsShutDown) {
  server_->Stop();
  EXPECT_TRUE(server_->served().ok()) << server_->served().message();
}

// The condition is tested before the clock, so one that already holds returns true without a
// sleep. False comes only after a failed check past the limit.
bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_P(Served, GracefulStopAnswersWhatArrivedAndClosesTheIdle) {
  {
    LoopbackClient idle(server_->port());
    ASSERT_TRUE(idle.Send("GET /a HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(Body(idle.ReadResponse()), "/a");
    LoopbackClient partial(server_->port());
    ASSERT_TRUE(partial.Send("GET /b HTTP/1.1\r\nHost: loc"));
    LoopbackClient body(server_->port());
    ASSERT_TRUE(body.Send("POST /upload HTTP/1.1\r\nContent-Length: 4\r\n\r\nab"));
    // A whole request behind a body still arriving: both are answered, the second closing.
    LoopbackClient pipelined(server_->port());
    ASSERT_TRUE(pipelined.Send("POST /upload HTTP/1.1\r\nContent-Length: 2\r\n\r\na"));
    // A client's connect succeeds as soon as the kernel queues it, before the server has accepted.
    // Without this wait the number returned by BeginStop and the state of each connection would
    // depend on timing.
    ASSERT_TRUE(
        WaitUntil([&] { return server_->server().open_connections() == 4; }, std::chrono::seconds(5)));

    EXPECT_EQ(server_->BeginStop(), 4u);
    EXPECT_TRUE(server_->served().ok()) << server_->served().message();
    EXPECT_TRUE(idle.ClosedByServer());
    // Left unconnected so that the attempt can be made, and its failure checked, after the stop
    // has shut the listener down.
    LoopbackClient late(server_->port(), false);
    EXPECT_FALSE(late.Connect()) << "the listener still accepts";

    // The "b" completes the two-byte upload, and a whole request follows it. The first answer must
    // not announce a close, or the client would be entitled to give up on /c; only the last answer
    // carries it.
    ASSERT_TRUE(pipelined.Send("bGET /c HTTP/1.1\r\n\r\n"));
    std::string first = pipelined.ReadResponse();
    EXPECT_EQ(Body(first), "uploaded");
    EXPECT_FALSE(HasHeader(first, "Connection: close"));
    std::string second = pipelined.ReadResponse();
    EXPECT_EQ(Body(second), "/c");
    EXPECT_TRUE(HasHeader(second, "Connection: close"));
    ASSERT_TRUE(partial.Send("alhost\r\n\r\n"));
    std::string head_answer = partial.ReadResponse();
    EXPECT_EQ(Body(head_answer), "/b");
    EXPECT_TRUE(HasHeader(head_answer, "Connection: close"));
    ASSERT_TRUE(body.Send("cd"));
    std::string body_answer = body.ReadResponse();
    EXPECT_EQ(Body(body_answer), "uploaded");
    EXPECT_TRUE(HasHeader(body_answer, "Connection: close"));
    for (LoopbackClient* client : {&pipelined, &partial, &body}) EXPECT_TRUE(client->ClosedByServer());
  }  // the clients close: a connection that lingers after its closing answer ends with them
  EXPECT_TRUE(WaitUntil([&] { return server_->server().open_connections() == 0; }, std::chrono::seconds(5)))
      << server_->server().open_connections() << " still open";
}

// Serve is called on the test's own thread, so if the earlier stop were forgotten the test would
// hang here instead of failing. No connection was ever taken, hence 0 from both stops.
TEST(GracefulStop, BeforeServeMakesServeReturnAtOnce) {
  HttpServer server;
  Result<UniqueFd> listener = ListenTcp4("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok());
  EXPECT_EQ(server.BeginStop(), 0u);
  EXPECT_TRUE(server.stop_begun());
  EXPECT_TRUE(server.Serve(listener->get()).ok());
  EXPECT_EQ(server.BeginStop(), 0u);
}

// Finds the port the kernel chose for a listener opened on port 0. The structure starts zeroed, so
// a failed getsockname shows as port 0. The address is returned in host byte order, to compare
// with the INADDR_ constants.
uint16_t BoundPort(int fd, uint32_t* address = nullptr) {
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
  if (address != nullptr) *address = ntohl(bound.sin_addr.s_addr);
  return ntohs(bound.sin_port);
}

TEST(ListenTcp4, ListensOnIpv4Only) {
  Result<UniqueFd> any = ListenTcp4("", 0);
  ASSERT_TRUE(any.ok()) << any.error().message();
  // Starts at 1 because INADDR_ANY is 0: the check below passes only if the address was really
  // filled in.
  uint32_t address = 1;
  EXPECT_NE(BoundPort(any->get(), &address), 0);
  EXPECT_EQ(address, INADDR_ANY);

  Result<UniqueFd> local = ListenTcp4("localhost", 0);
  ASSERT_TRUE(local.ok()) << local.error().message();
  BoundPort(local->get(), &address);
  EXPECT_EQ(address, INADDR_LOOPBACK);

  // For the IPv6 address only the start of the text is fixed, as the system's message follows it.
  // Both bad ports lie outside 0 to 65535 and must be named as given; cut to 16 bits, 65536 would
  // become 0 and silently mean any free port.
  struct Refused {
    const char* address;
    int64_t port;
    const char* prefix;
  } refused[] = {
      {"::1", 8080, "listen tcp4 ::1:8080: "},
      {"127.0.0.1", 65536, "listen tcp4 127.0.0.1:65536: invalid port"},
      {"127.0.0.1", -1, "listen tcp4 127.0.0.1:-1: invalid port"},
  };
  for (const Refused& r : refused) {
    Result<UniqueFd> listener = ListenTcp4(r.address, r.port);
    ASSERT_FALSE(listener.ok()) << r.address;
    EXPECT_EQ(listener.error().message().rfind(r.prefix, 0), 0u) << listener.error().message();
  }
  // A byte no address holds is never cut off or looked up: the whole value fails to resolve.
  using namespace std::string_literals;
  // The s suffix keeps the length of each literal. As a plain C string the first one would end at
  // its NUL and become the valid address 127.0.0.1.
  for (const std::string& bad : {"127.0.0.1\0x"s, "127.0.0.1 x"s, "127.0.0.1\tx"s, "127.0.0.1\x7f"s}) {
    Result<UniqueFd> listener = ListenTcp4(bad, 0);
    ASSERT_FALSE(listener.ok()) << bad;
    EXPECT_EQ(listener.error().message(), "listen tcp4 " + bad + ":0: Name or service not known");
  }

  int port = BoundPort(local->get());
  // The port is in use because local still holds its listener; closing that earlier would let this
  // call succeed.
  Result<UniqueFd> taken = ListenTcp4("127.0.0.1", port);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().message(),
            "listen tcp4 127.0.0.1:" + std::to_string(port) + ": Address already in use");
}

class ServedAtACapOfTwo : public Served {
 protected:
  // One reactor thread, because each reactor owns its connections: with a single owner both idle
  // connections are candidates, and which one has waited longest is well defined.
  ServedAtACapOfTwo() : Served({.max_connections = 2, .reactor_threads = 1}) {}
};
KV_ON_EACH_BACKEND(ServedAtACapOfTwo);

TEST_P(ServedAtACapOfTwo, TheLongestIdleMakesRoomAndAnAnswerInFlightNever) {
  std::vector<std::unique_ptr<LoopbackClient>> idle;
  // The clients are answered one after the other, so idle[0] has been idle longer than idle[1]
  // when the cap is reached.
  for (int i = 0; i < 2; ++i) {
    idle.push_back(std::make_unique<LoopbackClient>(server_->port()));
    ASSERT_TRUE(idle.back()->Send("GET /a HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(Body(idle.back()->ReadResponse()), "/a");
  }
  // At the cap, the connection idle longest is closed for the newcomer.
  std::unique_ptr<LoopbackClient> busy = NarrowClient(server_->port());
  ASSERT_TRUE(busy->Send("GET /b HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(Body(busy->ReadResponse()), "/b");
  EXPECT_EQ(idle[0]->ReadToEnd(), "") << "the longest idle connection was not the one closed";
  ASSERT_TRUE(idle[1]->Send("GET /c HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(Body(idle[1]->ReadResponse()), "/c");

  // With one answer in flight and the other idle, the idle one goes.
  ASSERT_TRUE(busy->Send("GET /huge HTTP/1.1\r\n\r\n"));
  // The answer must have started before the next client connects. Otherwise this connection might
  // still count as idle or unread and be closed in place of idle[1].
  ASSERT_TRUE(AnswerBegun(*busy));
  std::unique_ptr<LoopbackClient> second_busy = NarrowClient(server_->port());
  ASSERT_TRUE(second_busy->Send("GET /huge HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(AnswerBegun(*second_busy));
  EXPECT_EQ(idle[1]->ReadToEnd(), "");

  // Both answers in flight: nothing may be taken, so the newcomer gets the fixed answer.
  LoopbackClient refused(server_->port());
  std::string answer = refused.ReadToEnd();
  EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nDate: ", 0), 0u) << answer;
  std::string body = "The connection cannot be served because the concurrency limit was exceeded\n";
  ASSERT_NE(answer.find("\r\nContent-Type"), std::string::npos);
  // Compares from Content-Type on, which skips the date, the one part that changes from run to
  // run.
  EXPECT_EQ(
      answer.substr(answer.find("\r\nContent-Type")),
      "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);

  // A refused client that sends a request with a body larger than the socket buffers hold is
  // read to its end rather than reset, so every byte goes out and the answer arrives after.
  LoopbackClient sending(server_->port());
  const std::string upload = "POST / HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + std::string(1048576, 'u');
  EXPECT_TRUE(sending.Send(upload)) << "the refused connection was reset while its client sent";
  sending.ShutdownWrite();
  EXPECT_EQ(sending.ReadToEnd().rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u);

  // Once a served client leaves, a new one is served again (the count drops asynchronously).
  busy.reset();
  bool served_again = false;
  // Allows about two seconds, 100 attempts 20 ms apart. An attempt made before the server notices
  // the departure gets the 503, so the result of the send is ignored and only the body decides.
  for (int attempt = 0; attempt < 100 && !served_again; ++attempt) {
    LoopbackClient next(server_->port());
    next.Send("GET /b HTTP/1.1\r\n\r\n");
    served_again = Body(next.ReadResponse()) == "/b";
    if (!served_again) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served_again);
}

class ServedOnOneReactor : public Served {
 protected:
  ServedOnOneReactor() : Served({.max_connections = 262144, .reactor_threads = 1}) {}
};
KV_ON_EACH_BACKEND(ServedOnOneReactor);

// The second number in statm is the resident size in pages, hence the multiplication by the page
// size. If the file cannot be opened or parsed the result is 0.
size_t ResidentBytes() {
  FILE* statm = fopen("/proc/self/statm", "r");
  unsigned long pages = 0, resident = 0;
  if (statm != nullptr) {
    if (fscanf(statm, "%lu %lu", &pages, &resident) != 2) resident = 0;
    fclose(statm);
  }
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A client that pipelines requests for large answers and never reads: the server stops reading
// from it once its output is stuck, keeps its memory bounded, and still serves everyone else on
// the same reactor thread.
TEST_P(ServedOnOneReactor, ClientThatStopsReadingIsPausedNotBuffered) {
  constexpr int kRequests = 4000;  // 64 MiB of answers if they were all buffered
  LoopbackClient slow(server_->port());
  int small_buffer = 65536;
  setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof small_buffer);
  size_t before = ResidentBytes();

  std::string request = "GET /big HTTP/1.1\r\n\r\n";
  std::string all;
  for (int i = 0; i < kRequests; ++i) all += request;
  // Send until the server has stopped taking requests for a while (or all are sent).
  size_t sent = 0;
  int idle_rounds = 0;
  // Gives up after ten refused sends in a row, about half a second without progress; each accepted
  // byte starts the count again. The send must not block, since a server that has stopped reading
  // would hold this thread forever.
  while (sent < all.size() && idle_rounds < 10) {
    ssize_t n = send(slow.fd(), all.data() + sent, all.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      idle_rounds = 0;
    } else {
      ++idle_rounds;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the server do its worst

  // The fixture has a single reactor thread, so this client shares it with the stuck one. An
  // answer shows that the thread is not blocked in a write to the slow client.
  LoopbackClient other(server_->port());
  ASSERT_TRUE(other.Send("GET /a HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(Body(other.ReadResponse()), "/a");

  size_t growth = ResidentBytes() - std::min(before, ResidentBytes());
  std::printf("slow reader: %zu of %zu request bytes taken, resident growth %zu KiB\n", sent, all.size(),
              growth / 1024);
  // Holding every answer would take 4000 times 16384 bytes, 65,536,000 in all, far above this
  // bound. The margin leaves room for ordinary growth of the process.
  EXPECT_LT(growth, size_t{16} << 20);

  // Reading resumes the stream exactly where it paused: every answer arrives, in order.
  size_t answered = 0;
  // The last send may have ended inside a request. Each is 21 bytes, so the division drops the
  // incomplete one: 50 bytes sent would mean 2 answers to expect.
  size_t expected = sent / request.size();
  while (answered < expected) {
    std::string response = slow.ReadResponse();
    // Stops at the first wrong answer, because after lost or misplaced bytes the later ones cannot
    // be told apart. The count below then falls short and the test fails.
    if (StatusLine(response) != "HTTP/1.1 200 OK" || Body(response).size() != kBigBody) break;
    ++answered;
  }
  EXPECT_EQ(answered, expected);
}

}  // namespace
}  // namespace kv::http
