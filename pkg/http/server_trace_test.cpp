// The engine's execution-trace events, recorded from a served HttpServer on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/trace_events.h"
#include "pkg/http/core/engine_trace.h"
#include "pkg/http/loopback_client.h"
#include "pkg/http/server.h"

namespace kv::http {
namespace {

using testing::LoopbackClient;
using testing::TestServer;
using trace::Event;
using trace::Recording;

// NowNanos just before a handler started the recording; 0 until then.
std::atomic<int64_t> g_started_in_handler{0};

void TraceRoutes(Router& router) {
  for (const char* path : {"/a", "/b", "/c"}) {
    router.Handle("GET", path,
                  [](const Request& request, Response& response) { response.AppendBody(request.path); });
  }
  router.Handle("GET", "/start-trace", [](const Request&, Response& response) {
    int64_t now = trace::NowNanos();
    if (trace::StartRecording()) g_started_in_handler.store(now);
    response.AppendBody("started");
  });
}

std::string Body(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

int64_t EndOf(const Event& event) { return event.ts_ns + event.dur_ns; }

// The engine's events of one name, in time order.
std::vector<Event> Named(const Recording& recording, std::string_view name) {
  std::vector<Event> found;
  for (const Event& event : recording.events) {
    if (event.category == kEngineTraceCategory && event.name == name) found.push_back(event);
  }
  std::sort(found.begin(), found.end(), [](const Event& a, const Event& b) { return a.ts_ns < b.ts_ns; });
  return found;
}

// Asks, reads the answer, then half-closes and waits for the server's close, so the close event
// is recorded before the recording stops.
void AskOneByOneThenClose(LoopbackClient& client, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    ASSERT_TRUE(client.Send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_EQ(Body(client.ReadResponse()), path == "/start-trace" ? "started" : path);
  }
  client.ShutdownWrite();
  ASSERT_TRUE(client.ClosedByServer());
}

class EngineTrace : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (testing::RefusedHere(GetParam())) GTEST_SKIP() << "the kernel refuses io_uring here";
    server_.emplace(ServerSettings{.max_connections = 1024, .reactor_threads = 2, .engine = GetParam()},
                    TraceRoutes);
  }
  ~EngineTrace() override { trace::StopRecording(); }  // a failed test leaves no recording on

  std::optional<TestServer> server_;
};
KV_ON_EACH_BACKEND(EngineTrace);

TEST_P(EngineTrace, ShowsAcceptThenOneEventPerRequestWithItsArgsThenCloseOnOneReactor) {
  int64_t started = trace::NowNanos();
  ASSERT_TRUE(trace::StartRecording());
  LoopbackClient client(server_->port());
  for (const char* target : {"/a", "/b?x=1", "/nowhere"}) {
    ASSERT_TRUE(client.Send("GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_FALSE(client.ReadResponse().empty());
  }
  client.ShutdownWrite();
  ASSERT_TRUE(client.ClosedByServer());
  Recording recording = trace::StopRecording();

  std::vector<Event> accepts = Named(recording, "accept");
  std::vector<Event> requests = Named(recording, "request");
  std::vector<Event> closes = Named(recording, "close");
  ASSERT_EQ(accepts.size(), 1u);
  ASSERT_EQ(requests.size(), 3u);
  ASSERT_EQ(closes.size(), 1u);
  for (const char* gone : {"read", "handle", "write"}) EXPECT_TRUE(Named(recording, gone).empty()) << gone;
  EXPECT_EQ(accepts[0].phase, 'i');
  EXPECT_EQ(closes[0].phase, 'i');
  EXPECT_GE(accepts[0].ts_ns, started);

  struct Expected {
    std::string_view path;
    int status;
  };
  const Expected expected[] = {{"/a", 200}, {"/b", 200}, {"/nowhere", 404}};
  // The connection's whole life, its accept included, is one reactor thread's.
  const int32_t reactor = accepts[0].tid;
  for (size_t i = 0; i < requests.size(); ++i) {
    const Event& r = requests[i];
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(r.tid, reactor);
    EXPECT_EQ(r.phase, 'X');
    EXPECT_GE(r.dur_ns, 0);
    EXPECT_GE(r.ts_ns, accepts[0].ts_ns);
    EXPECT_LE(EndOf(r), closes[0].ts_ns);
    EXPECT_TRUE(r.is_request);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, expected[i].path);  // the query stays out of the trace
    EXPECT_EQ(r.status, expected[i].status);
    // "GET <target> HTTP/1.1\r\nHost: localhost\r\n\r\n", no body
    const size_t target = expected[i].path == "/b" ? 6 : expected[i].path.size();
    EXPECT_EQ(r.bytes_in, 4 + target + 11 + 17 + 2);
    EXPECT_GT(r.bytes_out, 40u);
  }
  EXPECT_EQ(closes[0].tid, reactor);
}

TEST_P(EngineTrace, APipelinedBatchIsOneEventPerRequestInOrder) {
  ASSERT_TRUE(trace::StartRecording());
  LoopbackClient client(server_->port());
  ASSERT_TRUE(client.Send("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\nGET /c HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(Body(client.ReadResponse()), "/a");
  EXPECT_EQ(Body(client.ReadResponse()), "/b");
  EXPECT_EQ(Body(client.ReadResponse()), "/c");
  client.ShutdownWrite();
  ASSERT_TRUE(client.ClosedByServer());
  Recording recording = trace::StopRecording();

  std::vector<Event> requests = Named(recording, "request");
  ASSERT_EQ(requests.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(requests[i].path, std::string("/") + "abc"[i]);
  EXPECT_LE(EndOf(requests[0]), requests[1].ts_ns);
  EXPECT_LE(EndOf(requests[1]), requests[2].ts_ns);
}

TEST_P(EngineTrace, RecordsNothingWhileOffAndLeavesOutARequestUnderWayWhenRecordingStarts) {
  trace::StopRecording();
  g_started_in_handler.store(0);
  LoopbackClient client(server_->port());
  // Two requests with tracing off; the third one's handler turns it on while it is handled.
  AskOneByOneThenClose(client, {"/a", "/b", "/start-trace"});
  Recording recording = trace::StopRecording();
  int64_t started = g_started_in_handler.load();
  ASSERT_NE(started, 0);

  EXPECT_TRUE(Named(recording, "accept").empty());
  EXPECT_TRUE(Named(recording, "request").empty());  // every request began before the start
  for (const Event& event : recording.events) {
    if (event.category != kEngineTraceCategory) continue;
    EXPECT_GE(event.ts_ns, started) << event.name << " began before the recording";
  }
  // What happened after the start is there: the close.
  EXPECT_EQ(Named(recording, "close").size(), 1u);
}

}  // namespace
}  // namespace kv::http
