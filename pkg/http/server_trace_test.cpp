// The engine's execution-trace events, recorded from a served HttpServer on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/trace_events.h"
#include "pkg/http/engine_trace.h"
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
    router.Handle("GET", path, [](const Request& request, Response& response) {
      response.AppendBody(request.path);
    });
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
  std::sort(found.begin(), found.end(),
            [](const Event& a, const Event& b) { return a.ts_ns < b.ts_ns; });
  return found;
}

size_t CountWithin(const std::vector<Event>& events, int64_t from_ns, int64_t to_ns) {
  return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const Event& e) {
    return e.ts_ns >= from_ns && EndOf(e) <= to_ns;
  }));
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

class EngineTrace : public ::testing::Test {
 protected:
  EngineTrace() : server_({.max_connections = 1024, .reactor_threads = 2}, TraceRoutes) {}
  ~EngineTrace() override { trace::StopRecording(); }  // a failed test leaves no recording on

  TestServer server_;
};

TEST_F(EngineTrace, ShowsAcceptThenEachRequestsReadHandleAndWriteThenCloseOnOneReactor) {
  int64_t started = trace::NowNanos();
  ASSERT_TRUE(trace::StartRecording());
  LoopbackClient client(server_.port());
  AskOneByOneThenClose(client, {"/a", "/b"});
  Recording recording = trace::StopRecording();

  std::vector<Event> accepts = Named(recording, "accept");
  std::vector<Event> reads = Named(recording, "read");
  std::vector<Event> handles = Named(recording, "handle");
  std::vector<Event> writes = Named(recording, "write");
  std::vector<Event> closes = Named(recording, "close");
  ASSERT_EQ(accepts.size(), 1u);
  ASSERT_EQ(closes.size(), 1u);
  ASSERT_EQ(handles.size(), 2u);
  ASSERT_GE(reads.size(), 3u);  // each request, then the end of stream
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(accepts[0].phase, 'i');
  EXPECT_EQ(closes[0].phase, 'i');

  // The connection's whole life, its accept included, is one reactor thread's.
  int32_t reactor = handles[0].tid;
  for (const std::vector<Event>* spans : {&reads, &handles, &writes, &closes}) {
    for (const Event& event : *spans) {
      EXPECT_EQ(event.tid, reactor) << event.name;
      if (event.phase != 'i') {
        EXPECT_EQ(event.phase, 'X') << event.name;
        EXPECT_GE(event.dur_ns, 0) << event.name;
      }
      EXPECT_GE(event.ts_ns, accepts[0].ts_ns) << event.name;
      EXPECT_LE(EndOf(event), closes[0].ts_ns) << event.name;
    }
  }
  EXPECT_EQ(accepts[0].tid, reactor);
  EXPECT_GE(accepts[0].ts_ns, started);

  // Each request: a read brought it, the handling followed, then a write sent its answer, all
  // before the next request was asked for.
  EXPECT_GE(CountWithin(reads, accepts[0].ts_ns, handles[0].ts_ns), 1u);
  EXPECT_EQ(CountWithin(writes, EndOf(handles[0]), handles[1].ts_ns), 1u);
  EXPECT_GE(CountWithin(reads, EndOf(handles[0]), handles[1].ts_ns), 1u);
  EXPECT_EQ(CountWithin(writes, EndOf(handles[1]), closes[0].ts_ns), 1u);
}

TEST_F(EngineTrace, OneReadAndOneWriteCarryAPipelinedBatch) {
  ASSERT_TRUE(trace::StartRecording());
  LoopbackClient client(server_.port());
  ASSERT_TRUE(client.Send("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\nGET /c HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(Body(client.ReadResponse()), "/a");
  EXPECT_EQ(Body(client.ReadResponse()), "/b");
  EXPECT_EQ(Body(client.ReadResponse()), "/c");
  client.ShutdownWrite();
  ASSERT_TRUE(client.ClosedByServer());
  Recording recording = trace::StopRecording();

  std::vector<Event> reads = Named(recording, "read");
  std::vector<Event> handles = Named(recording, "handle");
  std::vector<Event> writes = Named(recording, "write");
  ASSERT_EQ(handles.size(), 3u);
  ASSERT_FALSE(reads.empty());
  EXPECT_LE(EndOf(reads[0]), handles[0].ts_ns);
  // No syscall between the three handlings: the batch is read once and answered in one write.
  EXPECT_EQ(CountWithin(reads, handles[0].ts_ns, EndOf(handles[2])), 0u);
  EXPECT_EQ(CountWithin(writes, handles[0].ts_ns, EndOf(handles[2])), 0u);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_GE(writes[0].ts_ns, EndOf(handles[2]));
}

TEST_F(EngineTrace, RecordsNothingWhileOffAndLeavesOutASpanUnderWayWhenRecordingStarts) {
  trace::StopRecording();
  g_started_in_handler.store(0);
  LoopbackClient client(server_.port());
  // Two requests with tracing off; the third one's handler turns it on mid-span.
  AskOneByOneThenClose(client, {"/a", "/b", "/start-trace"});
  Recording recording = trace::StopRecording();
  int64_t started = g_started_in_handler.load();
  ASSERT_NE(started, 0);

  EXPECT_TRUE(Named(recording, "accept").empty());
  EXPECT_TRUE(Named(recording, "handle").empty());  // every handling began before the start
  for (const Event& event : recording.events) {
    if (event.category != kEngineTraceCategory) continue;
    EXPECT_GE(event.ts_ns, started) << event.name << " began before the recording";
  }
  // What happened after the start is there: the answer's write and the close.
  EXPECT_EQ(Named(recording, "write").size(), 1u);
  EXPECT_EQ(Named(recording, "close").size(), 1u);
}

}  // namespace
}  // namespace kv::http
