#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "pkg/profiling/service/service_connection.h"
#include "pkg/profiling/service/service_fake_profiler.h"
#include "pkg/profiling/service/service_listener.h"

namespace kv::profiling {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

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

void SendText(int fd, std::string_view text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

std::string ReadToEnd(int fd) {
  std::string all;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) all.append(chunk, static_cast<size_t>(n));
  return all;
}

TEST(ListenTcp, ATakenPortNamesTheAddressAndTheSystemMessage) {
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
  Error cancelled = watch.Wait(std::chrono::seconds(60));
  closer.join();
  EXPECT_FALSE(cancelled.ok()) << "a wait of a minute ended without cancellation";
}

TEST(SocketClientWatch, PendingRequestBytesDoNotEndTheWait) {
  SocketPair pair;
  SendText(pair.client.get(), "GET / HTTP/1.1\r\n\r\n");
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
    SendText(pair.client.get(), input);
    std::string output = ReadToEnd(pair.client.get());
    pair.client.reset();
    server.join();
    return output;
  }
  testing::FakeProfiler profiler_;
};

TEST_F(ConnectionTest, AnswersPipelinedRequestsInOrderAndClosesOnRequest) {
  std::string out = Exchange(
      "GET /debug/pprof/symbol HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /debug/pprof HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
      "GET /debug/pprof/symbol HTTP/1.1\r\n\r\n");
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
  std::string out = Exchange("GET /debug/pprof/symbol HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(out, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
  EXPECT_THAT(out, HasSubstr("Content-Length: 15\r\n"));
  EXPECT_THAT(out, HasSubstr("X-Content-Type-Options: nosniff\r\n"));
  EXPECT_THAT(out, ::testing::EndsWith("\r\n\r\nnum_symbols: 1\n"));
}

TEST_F(ConnectionTest, PostBodiesReachTheSymbolLookup) {
  profiler_.functions = {{0x4000, "kv::http::Serve"}};
  std::string by_length = Exchange(
      "POST /debug/pprof/symbol HTTP/1.1\r\nContent-Length: 13\r\nConnection: close\r\n\r\n0x4001+0x9999");
  EXPECT_THAT(by_length, ::testing::EndsWith("num_symbols: 1\n0x4001 kv::http::Serve\n"));
  std::string chunked = Exchange(
      "POST /debug/pprof/symbol HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\n0x4\r\n3\r\n002\r\n0\r\n\r\n"
      "GET /debug/pprof/symbol?0x4003 HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(chunked, HasSubstr("num_symbols: 1\n0x4002 kv::http::Serve\n"));
  EXPECT_THAT(chunked, ::testing::EndsWith("num_symbols: 1\n0x4003 kv::http::Serve\n"));
}

TEST_F(ConnectionTest, RequestsArrivingByteByByteGetTheSameAnswers) {
  profiler_.functions = {{0x4000, "f"}};
  const std::string input =
      "POST /debug/pprof/symbol HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\n0x4\r\n4\r\n001+\r\n0\r\n\r\n"
      "POST /debug/pprof/symbol HTTP/1.1\r\nContent-Length: 6\r\n\r\n0x4002"
      "GET /debug/pprof/symbol?0x4003 HTTP/1.1\r\nConnection: close\r\n\r\n";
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

TEST_F(ConnectionTest, ABrokenBodyIsReportedAndEndsTheConnection) {
  profiler_.functions = {{0x4000, "f"}};
  std::string out = Exchange(
      "POST /debug/pprof/symbol HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "7\r\n0x4001+\r\nzz\r\n"
      "GET /debug/pprof/symbol HTTP/1.1\r\n\r\n");
  EXPECT_THAT(out, HasSubstr("num_symbols: 1\n0x4001 f\nreading request: "));
  EXPECT_THAT(out, HasSubstr("Connection: close\r\n"));
  EXPECT_EQ(out.find("HTTP/1.1", 1), std::string::npos);
}

TEST_F(ConnectionTest, HeadFailuresAnswerTheParsersStatusAndClose) {
  std::string out = Exchange("NOBLANK\r\n\r\nGET /debug/pprof/symbol HTTP/1.1\r\n\r\n");
  EXPECT_THAT(out, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_THAT(out, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(out, HasSubstr("error when reading request headers: "));
  EXPECT_EQ(out.find("HTTP/1.1", 1), std::string::npos);
}

TEST_F(ConnectionTest, Http10StaysOpenOnlyWhenAskedTo) {
  std::string closing = Exchange("GET /debug/pprof/symbol HTTP/1.0\r\n\r\nGET /x HTTP/1.0\r\n\r\n");
  EXPECT_THAT(closing, HasSubstr("Connection: close\r\n"));
  EXPECT_EQ(closing.find("HTTP/1.1", 1), std::string::npos);
  std::string kept =
      Exchange("GET /debug/pprof/symbol HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\nGET /x HTTP/1.0\r\n\r\n");
  EXPECT_THAT(kept, HasSubstr("Connection: keep-alive\r\n"));
  EXPECT_THAT(kept, HasSubstr("HTTP/1.1 404 Not Found\r\n"));
}

TEST_F(ConnectionTest, HeadAnswersKeepTheLengthWithoutTheBody) {
  std::string out = Exchange("HEAD /debug/pprof/symbol HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(out, HasSubstr("Content-Length: 15\r\n"));
  EXPECT_THAT(out, ::testing::EndsWith("\r\n\r\n"));
}

TEST_F(ConnectionTest, ExpectContinueGetsTheInterimAnswerFirst) {
  SocketPair pair;
  std::thread server(
      [this, socket = std::move(pair.server)]() mutable { ServeConnection(std::move(socket), profiler_); });
  SendText(pair.client.get(),
           "POST /debug/pprof/symbol HTTP/1.1\r\nContent-Length: 1\r\nExpect: 100-continue\r\n"
           "Connection: close\r\n\r\n");
  char interim[25];
  ASSERT_EQ(::recv(pair.client.get(), interim, sizeof interim, MSG_WAITALL), 25);
  EXPECT_EQ(std::string(interim, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  SendText(pair.client.get(), "0");
  EXPECT_THAT(ReadToEnd(pair.client.get()), StartsWith("HTTP/1.1 200 OK\r\n"));
  pair.client.reset();
  server.join();
}

TEST_F(ConnectionTest, AClientThatLeavesEndsTheRecordingEarly) {
  SocketPair pair;
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread server([this, &done, socket = std::move(pair.server)]() mutable {
    ServeConnection(std::move(socket), profiler_);
    done.set_value();
  });
  SendText(pair.client.get(), "GET /debug/pprof/profile?seconds=20 HTTP/1.1\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pair.client.reset();
  EXPECT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the recording outlived its client";
  server.join();
  EXPECT_EQ(profiler_.cpu_stops, 1);
}

}  // namespace
}  // namespace kv::profiling
