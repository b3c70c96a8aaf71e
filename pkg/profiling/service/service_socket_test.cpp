/*
 * Runs the listener, the client watch, ServeConnection and the connection pool over real sockets.
 * The connection tests start ServeConnection on a thread with one end of a socket pair, write raw
 * HTTP into the other end and compare the bytes that come back. The pool tests go through a
 * loopback TCP port and the accept loop. Much depends on who closes first: reading to the end
 * returns once the server closes, and a server thread can be joined only after its connection has
 * ended.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pkg/profiling/service/connection_pool.h"
#include "pkg/profiling/service/service_connection.h"
#include "pkg/profiling/service/service_fake_profiler.h"
#include "pkg/profiling/service/service_listener.h"

namespace kv::profiling {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A connected pair of local stream sockets, which needs no port. Each end is owned here until a
// test moves it out or resets it.
struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server.reset(fds[0]);
    client.reset(fds[1]);
  }
  UniqueFd server;
  UniqueFd client;
};

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would kill
// the test program. The text must be taken in one send, so it has to fit the socket buffer.
void SendText(int fd, std::string_view text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Returns at the peer's close or at an error. On a connection the server keeps open it blocks,
// unless the socket has a receive timeout as in the pool tests.
std::string ReadToEnd(int fd) {
  std::string all;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) all.append(chunk, static_cast<size_t>(n));
  return all;
}

TEST(ListenTcp, ATakenPortNamesTheAddressAndTheSystemMessage) {
  // Port 0 lets the system choose a free port. The listener stays open until the end of the test,
  // so the second bind to the same port must fail.
  Result<UniqueFd> first = ListenTcp("localhost", "0");
  ASSERT_TRUE(first.ok()) << first.error().message();
  std::string address = ListenerAddress(first->get());
  ASSERT_THAT(address, StartsWith("127.0.0.1:"));
  std::string port = address.substr(address.find(':') + 1);

  Result<UniqueFd> second = ListenTcp("localhost", port);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "listen tcp 127.0.0.1:" + port + ": bind: Address already in use");
}

TEST(ListenTcp, AnUnknownServiceIsALookupFailure) {
  Result<UniqueFd> listener = ListenTcp("localhost", "no-such-service");
  ASSERT_FALSE(listener.ok());
  // Only the start is compared, because the resolver's own message differs between systems.
  EXPECT_THAT(std::string(listener.error().message()),
              StartsWith("listen tcp localhost:no-such-service: lookup localhost: "));
}

TEST(SocketClientWatch, EndsTheWaitWhenThePeerHangsUp) {
  SocketPair pair;
  std::thread closer([&pair] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pair.client.reset();
  });
  SocketClientWatch watch(pair.server.get());
  // The peer closes after about 50 ms, so a minute is far from over. Wait reports an early end as
  // an error and a full wait as success.
  Error cancelled = watch.Wait(std::chrono::seconds(60));
  closer.join();
  EXPECT_FALSE(cancelled.ok()) << "a wait of a minute ended without cancellation";
}

// A waiting request makes the socket readable just as a hang-up does. The watch must tell them
// apart, or a client that sends its next request early would cancel its own recording.
TEST(SocketClientWatch, PendingRequestBytesDoNotEndTheWait) {
  SocketPair pair;
  SendText(pair.client.get(), "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  SocketClientWatch watch(pair.server.get());
  EXPECT_TRUE(watch.Wait(std::chrono::milliseconds(30)).ok());
}

class ConnectionTest : public ::testing::Test {
 protected:
  // Sends `input` and returns every byte the connection wrote until it closed.
  std::string Exchange(std::string_view input) {
    SocketPair pair;
    std::thread server(
        [this, socket = std::move(pair.server)]() mutable { ServeConnection(std::move(socket), profiler_); });
    // The client end stays open while the answer is read, so the input itself must lead the server
    // to close: through "Connection: close", HTTP/1.0 or an error. Otherwise ReadToEnd would
    // block.
    SendText(pair.client.get(), input);
    std::string output = ReadToEnd(pair.client.get());
    pair.client.reset();
    server.join();
    return output;
  }
  // Used by the server thread while a request runs. Tests set it up before that thread starts and
  // read its counters after the join.
  testing::FakeProfiler profiler_;
};

// Four requests arrive in one write. The third asks to close, so the fourth must be dropped
// although its bytes have already been sent.
TEST_F(ConnectionTest, AnswersPipelinedRequestsInOrderAndClosesOnRequest) {
  std::string out = Exchange(
      "GET /debug/pprof/symbol HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "GET /debug/pprof HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "GET /other HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
      "GET /debug/pprof/symbol HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_THAT(out, StartsWith("HTTP/1.1 200 OK\r\nDate: "));
  size_t first = out.find("num_symbols: 1\n");
  size_t second = out.find("HTTP/1.1 301 Moved Permanently\r\n");
  size_t third = out.find("HTTP/1.1 404 Not Found\r\n");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(third, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_THAT(out, HasSubstr("Location: /debug/pprof/\r\n"));
  EXPECT_THAT(out.substr(third), HasSubstr("Connection: close\r\n"));
  EXPECT_EQ(out.find("HTTP/1.1", third + 1), std::string::npos) << "answered after Connection: close";
}

TEST_F(ConnectionTest, ResponsesCarryTheFixedHeadersAndTheLength) {
  std::string out =
      Exchange("GET /debug/pprof/symbol HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(out, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
  // "num_symbols: 1" is 14 bytes and the newline makes 15.
  EXPECT_THAT(out, HasSubstr("Content-Length: 15\r\n"));
  EXPECT_THAT(out, HasSubstr("X-Content-Type-Options: nosniff\r\n"));
  EXPECT_THAT(out, ::testing::EndsWith("\r\n\r\nnum_symbols: 1\n"));
}

// The 13 bytes counted by length are two addresses of 6 and a "+"; 0x9999 matches no function and
// gets no line. In the chunked request 0x4002 is split as "0x4" and "002", so the chunks must be
// joined before the lookup. The GET behind it shows that reading resumes right after the last
// chunk.
TEST_F(ConnectionTest, PostBodiesReachTheSymbolLookup) {
  profiler_.functions = {{0x4000, "kv::http::Serve"}};
  std::string by_length = Exchange(
      "POST /debug/pprof/symbol HTTP/1.1\r\nHost: localhost\r\nContent-Length: 13\r\nConnection: "
      "close\r\n\r\n0x4001+0x9999");
  EXPECT_THAT(by_length, ::testing::EndsWith("num_symbols: 1\n0x4001 kv::http::Serve\n"));
  std::string chunked = Exchange(
      "POST /debug/pprof/symbol HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\n0x4\r\n3\r\n002\r\n0\r\n\r\n"
      "GET /debug/pprof/symbol?0x4003 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(chunked, HasSubstr("num_symbols: 1\n0x4002 kv::http::Serve\n"));
  EXPECT_THAT(chunked, ::testing::EndsWith("num_symbols: 1\n0x4003 kv::http::Serve\n"));
}

// Every token is cut at every position here, including chunk sizes and line ends. The 6-byte body
// "0x4002" runs straight into the next "GET", so the parser must stop exactly at the stated
// length.
TEST_F(ConnectionTest, RequestsArrivingByteByByteGetTheSameAnswers) {
  profiler_.functions = {{0x4000, "f"}};
  const std::string input =
      "POST /debug/pprof/symbol HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\n0x4\r\n4\r\n001+\r\n0\r\n\r\n"
      "POST /debug/pprof/symbol HTTP/1.1\r\nHost: localhost\r\nContent-Length: 6\r\n\r\n0x4002"
      "GET /debug/pprof/symbol?0x4003 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  SocketPair pair;
  std::thread server(
      [this, socket = std::move(pair.server)]() mutable { ServeConnection(std::move(socket), profiler_); });
  for (char c : input) {
    SendText(pair.client.get(), std::string_view(&c, 1));
    // Gives the server a chance to read each byte on its own.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::string out = ReadToEnd(pair.client.get());
  pair.client.reset();
  server.join();
  size_t first = out.find("\r\n\r\nnum_symbols: 1\n0x4001 f\n");
  size_t second = out.find("\r\n\r\nnum_symbols: 1\n0x4002 f\n");
  size_t third = out.find("\r\n\r\nnum_symbols: 1\n0x4003 f\n");
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_NE(second, std::string::npos) << out;
  EXPECT_NE(third, std::string::npos) << out;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

// The first chunk is sound and its 7 bytes "0x4001+" are still answered. "zz" is no chunk size,
// and from there on the start of the next request cannot be known, so the connection has to close.
TEST_F(ConnectionTest, ABrokenBodyIsReportedAndEndsTheConnection) {
  profiler_.functions = {{0x4000, "f"}};
  std::string out = Exchange(
      "POST /debug/pprof/symbol HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
      "7\r\n0x4001+\r\nzz\r\n"
      "GET /debug/pprof/symbol HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_THAT(out, HasSubstr("num_symbols: 1\n0x4001 f\nreading request: "));
  EXPECT_THAT(out, HasSubstr("Connection: close\r\n"));
  // The search starts at 1 to skip the status line at position 0; another match would mean the GET
  // was answered.
  EXPECT_EQ(out.find("HTTP/1.1", 1), std::string::npos);
}

TEST_F(ConnectionTest, HeadFailuresAnswerTheParsersStatusAndClose) {
  std::string out = Exchange("NOBLANK\r\n\r\nGET /debug/pprof/symbol HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_THAT(out, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_THAT(out, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(out, HasSubstr("error when reading request headers: "));
  EXPECT_EQ(out.find("HTTP/1.1", 1), std::string::npos);
}

// 4194305 is 4 x 1024 x 1024 + 1, and the announced length alone is enough for the refusal.
// "Request Entity Too Large" has 24 characters, which the answer to a HEAD states but does not
// send.
TEST_F(ConnectionTest, AHeadFailureAnswerToHeadHasNoBody) {
  std::string out = Exchange("HEAD /debug/pprof/ HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n");
  EXPECT_THAT(out, StartsWith("HTTP/1.1 413 Request Entity Too Large\r\n"));
  EXPECT_THAT(out, HasSubstr("Content-Length: 24\r\n"));
  EXPECT_THAT(out, ::testing::EndsWith("\r\n\r\n"));
}

// HTTP/1.0 closes by default, so the first exchange gets one answer. In the second the first
// request asks to stay open, and the next one, which does not ask, is answered and then ends the
// connection.
TEST_F(ConnectionTest, Http10StaysOpenOnlyWhenAskedTo) {
  std::string closing = Exchange(
      "GET /debug/pprof/symbol HTTP/1.0\r\nHost: localhost\r\n\r\nGET /x HTTP/1.0\r\nHost: "
      "localhost\r\n\r\n");
  EXPECT_THAT(closing, HasSubstr("Connection: close\r\n"));
  EXPECT_EQ(closing.find("HTTP/1.1", 1), std::string::npos);
  std::string kept = Exchange(
      "GET /debug/pprof/symbol HTTP/1.0\r\nHost: localhost\r\nConnection: Keep-Alive\r\n\r\nGET /x "
      "HTTP/1.0\r\nHost: localhost\r\n\r\n");
  EXPECT_THAT(kept, HasSubstr("Connection: keep-alive\r\n"));
  EXPECT_THAT(kept, HasSubstr("HTTP/1.1 404 Not Found\r\n"));
}

TEST_F(ConnectionTest, HeadAnswersKeepTheLengthWithoutTheBody) {
  std::string out =
      Exchange("HEAD /debug/pprof/symbol HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  // The length is the one a GET would get, yet nothing may follow the blank line, or the client
  // would take it for the start of the next answer.
  EXPECT_THAT(out, HasSubstr("Content-Length: 15\r\n"));
  EXPECT_THAT(out, ::testing::EndsWith("\r\n\r\n"));
}

TEST_F(ConnectionTest, ExpectContinueGetsTheInterimAnswerFirst) {
  SocketPair pair;
  std::thread server(
      [this, socket = std::move(pair.server)]() mutable { ServeConnection(std::move(socket), profiler_); });
  // The body is held back, as a client does that waits for the go-ahead. A server that read the
  // body first would wait for the client while the client waits for it.
  SendText(
      pair.client.get(),
      "POST /debug/pprof/symbol HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\nExpect: 100-continue\r\n"
      "Connection: close\r\n\r\n");
  char interim[25];
  // The interim answer is 21 characters and two line ends, 25 bytes. MSG_WAITALL keeps recv from
  // returning with only part of them.
  ASSERT_EQ(::recv(pair.client.get(), interim, sizeof interim, MSG_WAITALL), 25);
  EXPECT_EQ(std::string(interim, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  SendText(pair.client.get(), "0");
  EXPECT_THAT(ReadToEnd(pair.client.get()), StartsWith("HTTP/1.1 200 OK\r\n"));
  pair.client.reset();
  server.join();
}

TEST_F(ConnectionTest, AClientThatLeavesEndsTheRecordingEarly) {
  SocketPair pair;
  // A std::thread cannot be joined with a time limit, so the promise provides one.
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread server([this, &done, socket = std::move(pair.server)]() mutable {
    ServeConnection(std::move(socket), profiler_);
    done.set_value();
  });
  SendText(pair.client.get(), "GET /debug/pprof/profile?seconds=20 HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // Gives the server time to read the request and enter the wait, so that the close falls into the
  // recording.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pair.client.reset();
  // Ten seconds is half the recording asked for, so being ready by then proves that it was cut
  // short.
  EXPECT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the recording outlived its client";
  server.join();
  EXPECT_EQ(profiler_.cpu_stops, 1);
}

// The first body is 9 bytes, "GET /x HT", which would be taken for the start of a request if it
// were left in the stream. The second has a chunk extension and a trailer, and both must be
// skipped for the third request to be found.
TEST_F(ConnectionTest, UnreadBodiesAreSkippedAndTheNextRequestIsServed) {
  profiler_.functions = {{0x4000, "f"}};
  std::string out = Exchange(
      "POST /debug/pprof/ HTTP/1.1\r\nHost: localhost\r\nContent-Length: 9\r\n\r\nGET /x HT"
      "POST /debug/pprof/cmdline HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4;ext=1\r\n0x40\r\n0\r\nTrailer: t\r\n\r\n"
      "POST /debug/pprof/symbol HTTP/1.1\r\nHost: localhost\r\nContent-Length: 6\r\nConnection: close\r\n"
      "\r\n0x4001");
  EXPECT_THAT(out, StartsWith("HTTP/1.1 200 OK\r\n"));
  // The length keeps the NUL: 4 bytes of line ends and the 14 of the command line make 18.
  EXPECT_THAT(out, HasSubstr(std::string("\r\n\r\nprog\0--profile", 18)));
  EXPECT_THAT(out, ::testing::EndsWith("\r\n\r\nnum_symbols: 1\n0x4001 f\n"));
}

// 1-byte chunks behind 4000-byte extensions: the data stays tiny while the bytes to read grow
// without end, unless the framing counts against the body limit.
TEST_F(ConnectionTest, ChunkFramingCountsAgainstTheBodyLimit) {
  SocketPair pair;
  std::thread server(
      [this, socket = std::move(pair.server)]() mutable { ServeConnection(std::move(socket), profiler_); });
  // Sends on its own thread so that this one can read. With a single thread, a server that stops
  // reading would leave the send blocked with no one to fetch the answer.
  std::thread sender([client = pair.client.get()] {
    const std::string head =
        "POST /debug/pprof/symbol HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
    // One chunk of size 1 whose data is the character "0", not the closing chunk of size 0. It
    // takes 2 + 4000 + 2 + 1 + 2 = 4007 bytes to carry that one.
    const std::string chunk = "1;" + std::string(4000, 'e') + "\r\n0\r\n";
    if (::send(client, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
    // 2000 chunks are 8 MB of framing around 2000 bytes of data; stops once the server closes.
    for (int i = 0; i < 2000; ++i) {
      if (::send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) return;
    }
    ::send(client, "0\r\n\r\n", 5, MSG_NOSIGNAL);
  });
  std::string out = ReadToEnd(pair.client.get());
  ::shutdown(pair.client.get(), SHUT_RDWR);
  // The shutdown above makes a blocked send fail, so the join cannot hang. The descriptor is
  // closed only afterwards, because the sender still uses its number.
  sender.join();
  pair.client.reset();
  server.join();
  EXPECT_THAT(out, HasSubstr("num_symbols: 1\nreading request: Request Entity Too Large\n"));
  EXPECT_THAT(out, HasSubstr("Connection: close\r\n"));
}

// A pool of two, fed by the accept loop on a loopback port of its own.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<UniqueFd> listener = ListenTcp("127.0.0.1", "0");
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    // Must be in place before the accept thread starts, as that thread reads listener_.
    listener_ = std::move(*listener);
    std::string address = ListenerAddress(listener_.get());
    port_ = static_cast<uint16_t>(std::stoi(address.substr(address.find(':') + 1)));
    accepting_ = std::thread([this] { (void)AcceptConnections(listener_, pool_); });
  }
  // The order matters. Accepting ends first so that no connection is added, then the clients
  // close. With a client still open its ServeConnection would go on waiting for a request, and the
  // pool's destructor would wait for it.
  void TearDown() override {
    ::shutdown(listener_.get(), SHUT_RDWR);  // ends the accept loop
    // Not joinable if SetUp failed before it started the thread.
    if (accepting_.joinable()) accepting_.join();
    clients_.clear();  // the pool's destructor then waits for its connections' ends
  }

  // The returned descriptor stays owned by clients_ and is valid until TearDown; growth of the
  // vector moves the owners but not the number.
  int Connect() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Bounds each recv to ten seconds, so a server that never closes fails the test instead of
    // hanging it.
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    clients_.push_back(std::move(fd));
    return clients_.back().get();
  }
  // Polls for at most 1000 x 10 ms, about ten seconds, because the count is changed by other
  // threads. The final comparison decides, also after a timeout.
  bool WaitForOpen(size_t n) {
    for (int i = 0; i < 1000 && pool_.open_connections() != n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pool_.open_connections() == n;
  }

  testing::FakeProfiler profiler_;
  // Declared after profiler_ and so destroyed before it: connections still running use the
  // profiler until the pool's destructor has waited for them.
  ConnectionPool pool_{2, [this](UniqueFd socket) { ServeConnection(std::move(socket), profiler_); }};
  UniqueFd listener_;
  uint16_t port_ = 0;
  std::thread accepting_;
  std::vector<UniqueFd> clients_;
};

TEST_F(PoolTest, ConnectionsBeyondTheCapAreRefusedAtOnceWithAPlainAnswer) {
  Connect();
  int second = Connect();
  // A connect succeeds as soon as the system has queued it, before the accept loop sees it.
  // Without this wait the third client might not find the pool full.
  ASSERT_TRUE(WaitForOpen(2));
  // Neither open connection has sent a byte; the third is answered without waiting for them.
  std::string refused = ReadToEnd(Connect());
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(refused, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(refused, ::testing::EndsWith(
                           "\r\n\r\nprofiling service busy: 2 connections are open; try again later\n"));

  // An open connection is still served, and once one ends its place is free again.
  SendText(second, "GET /debug/pprof/symbol HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(ReadToEnd(second), StartsWith("HTTP/1.1 200 OK\r\n"));
  // The client can see the close before the pool has given the place back.
  ASSERT_TRUE(WaitForOpen(1));
  int next = Connect();
  SendText(next, "GET /debug/pprof/symbol HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(ReadToEnd(next), StartsWith("HTTP/1.1 200 OK\r\n"));
  // Three connections were served, and the third ran on a thread that had already finished
  // another.
  EXPECT_EQ(pool_.threads(), 2u) << "threads are kept and reused, never more than the cap";
}

}  // namespace
}  // namespace kv::profiling
