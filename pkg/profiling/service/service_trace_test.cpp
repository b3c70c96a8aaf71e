// The profiling service's own events in an execution trace: a connection served while a recording
// runs shows its life, and each request's read, handle and write, on the connection's thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/trace_events.h"
#include "pkg/profiling/service/service_connection.h"
#include "pkg/profiling/service/service_fake_profiler.h"

namespace kv::profiling {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

void SendText(int fd, std::string_view text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Reads until `count` answers (counted by their status lines) or the end of the stream.
std::string ReadAnswers(int fd, size_t count) {
  std::string all;
  char chunk[4096];
  auto answers = [&all] {
    size_t n = 0;
    for (size_t pos = 0; (pos = all.find("HTTP/1.1 ", pos)) != std::string::npos; ++pos) ++n;
    return n;
  };
  while (answers() < count) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    all.append(chunk, static_cast<size_t>(n));
  }
  return all;
}

// The connection under test: ServeConnection on a thread of its own over a socket pair.
class TracedConnection {
 public:
  TracedConnection() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_.reset(fds[1]);
    server_ = std::thread([this, socket = UniqueFd(fds[0])]() mutable {
      server_tid_.store(static_cast<int32_t>(::syscall(SYS_gettid)));
      ServeConnection(std::move(socket), profiler_);
    });
  }
  ~TracedConnection() { Close(); }

  int client() const { return client_.get(); }
  // Hangs up and waits until the connection's thread is done.
  void Close() {
    client_.reset();
    if (server_.joinable()) server_.join();
  }
  int32_t server_tid() const { return server_tid_.load(); }

 private:
  testing::FakeProfiler profiler_;
  UniqueFd client_;
  std::atomic<int32_t> server_tid_{0};
  std::thread server_;
};

// The service's events of a recording, in time order.
std::vector<trace::Event> ServiceEvents(const trace::Recording& recording) {
  std::vector<trace::Event> events;
  for (const trace::Event& e : recording.events) {
    if (e.category == kServiceTraceCategory) events.push_back(e);
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const trace::Event& a, const trace::Event& b) { return a.ts_ns < b.ts_ns; });
  return events;
}

std::vector<std::string> Names(const std::vector<trace::Event>& events) {
  std::vector<std::string> names;
  for (const trace::Event& e : events) names.push_back(e.name);
  return names;
}

int64_t EndOf(const trace::Event& e) { return e.ts_ns + e.dur_ns; }

class ServiceTrace : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  void TearDown() override { Stop(); }

  void Start() {
    ASSERT_TRUE(trace::StartRecording()) << "a recording was already running";
    recording_ = true;
  }
  // Ends the recording, if one runs, and returns the service's events.
  std::vector<trace::Event> Stop() {
    if (!recording_) return {};
    recording_ = false;
    return ServiceEvents(trace::StopRecording());
  }

  bool recording_ = false;
};

TEST_F(ServiceTrace, PipelinedRequestsAreOneEventEachInOrderInsideTheConnection) {
  int32_t server_tid = 0;
  {
    TracedConnection connection;
    SendText(connection.client(),
             "GET /debug/pprof/symbol?0x1 HTTP/1.1\r\nHost: localhost\r\n\r\n"
             "POST /debug/pprof/nosuch HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n"
             "Connection: close\r\n\r\nabc");
    std::string out = ReadAnswers(connection.client(), 2);
    EXPECT_THAT(out, HasSubstr("Unknown profile"));
    connection.Close();
    server_tid = connection.server_tid();
  }
  std::vector<trace::Event> events = Stop();

  // The connection span starts first and, ending last, is written with the start of its life.
  ASSERT_THAT(Names(events), ElementsAre("connection", "request", "request", "close"));
  for (const trace::Event& e : events) {
    EXPECT_EQ(e.tid, server_tid) << e.name << " is not on the connection's thread";
    EXPECT_EQ(e.phase, e.name == "close" ? 'i' : 'X') << e.name;
  }
  const trace::Event& life = events.front();
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_LE(EndOf(events[i]), events[i + 1].ts_ns) << events[i].name << " overlaps the next step";
    EXPECT_GE(events[i].ts_ns, life.ts_ns) << events[i].name << " began before its connection";
  }
  EXPECT_LE(events.back().ts_ns, EndOf(life)) << "the close lies outside the connection's span";

  const trace::Event& symbol = events[1];
  EXPECT_EQ(symbol.method, "GET");
  EXPECT_EQ(symbol.path, "/debug/pprof/symbol");
  EXPECT_EQ(symbol.status, 200);
  EXPECT_EQ(symbol.bytes_in, 38u + 17 + 2);  // the head alone
  EXPECT_GT(symbol.bytes_out, 15u);
  const trace::Event& missing = events[2];
  EXPECT_EQ(missing.method, "POST");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.bytes_in, 35u + 17 + 19 + 19 + 2 + 3);  // head and body
}

TEST_F(ServiceTrace, ARequestBeginsWithItsFirstByteNotWithTheWaitForIt) {
  TracedConnection connection;
  // Lets the connection settle into waiting for the first byte.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int64_t sent_ns = trace::NowNanos();
  SendText(connection.client(),
           "GET /debug/pprof/symbol HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  ReadAnswers(connection.client(), 1);
  connection.Close();
  std::vector<trace::Event> events = Stop();

  auto request =
      std::find_if(events.begin(), events.end(), [](const trace::Event& e) { return e.name == "request"; });
  ASSERT_NE(request, events.end());
  EXPECT_GE(request->ts_ns, sent_ns) << "the idle wait before the request counted as part of it";
}

TEST_F(ServiceTrace, StepsThatBeganBeforeTheRecordingAreLeftOut) {
  Stop();  // this case records from the middle of a connection on
  TracedConnection connection;
  SendText(connection.client(), "GET /debug/pprof/symbol HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ReadAnswers(connection.client(), 1);

  Start();
  const int64_t started_ns = trace::NowNanos();
  SendText(connection.client(),
           "GET /debug/pprof/symbol HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  ReadAnswers(connection.client(), 1);
  connection.Close();
  std::vector<trace::Event> events = Stop();

  // The connection's span began before the recording: without its true start it is dropped, but
  // the second request and the close are there whole.
  EXPECT_THAT(Names(events), ElementsAre("request", "close"));
  for (const trace::Event& e : events) EXPECT_GE(e.ts_ns, started_ns) << e.name << " has a start from before";
}

TEST_F(ServiceTrace, AHeadThatCannotBeReadStillShowsItsRequestWithItsStatus) {
  TracedConnection connection;
  SendText(connection.client(), "NOBLANK\r\n\r\n");
  EXPECT_THAT(ReadAnswers(connection.client(), 1), ::testing::StartsWith("HTTP/1.1 400 "));
  connection.Close();
  std::vector<trace::Event> events = Stop();
  ASSERT_THAT(Names(events), ElementsAre("connection", "request", "close"));
  EXPECT_EQ(events[1].status, 400);
}

}  // namespace
}  // namespace kv::profiling
