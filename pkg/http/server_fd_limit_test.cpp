// The accept loop when the process runs out of descriptors: it pauses and recovers instead of
// ending the service. Kept in its own program because it lowers the process's open-file limit.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pkg/http/loopback_client.h"
#include "pkg/http/server.h"

namespace kv::http {
namespace {

using testing::LoopbackClient;
using testing::TestServer;

void Routes(Router& router) {
  router.Handle("GET", "/", [](const Request&, Response& response) { response.AppendBody("up"); });
}

bool ReadableWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

TEST(AcceptLoop, RunningOutOfDescriptorsPausesAcceptingUntilSomeAreFree) {
  TestServer server({.max_connections = 1000, .reactor_threads = 1}, Routes);
  ASSERT_NE(server.port(), 0);
  {
    // Serving has begun (reactors hold their descriptors) once a request is answered, and the
    // server's side of this connection is closed once the client sees the end of stream.
    LoopbackClient warm_up(server.port());
    ASSERT_TRUE(warm_up.Send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
    ASSERT_NE(warm_up.ReadToEnd(), "");
  }
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  // The clients' sockets exist before the descriptors run out; connecting needs none more on
  // this side, but the server's accept needs one.
  LoopbackClient first(server.port(), /*connect_now=*/false);
  LoopbackClient client(server.port(), /*connect_now=*/false);
  std::vector<UniqueFd> fillers;
  for (int round = 0; round < 2; ++round) {
    // A second round takes whatever the server released meanwhile.
    if (round == 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (;;) {
      int fd = dup(STDERR_FILENO);
      if (fd < 0) break;
      fillers.emplace_back(fd);
    }
    ASSERT_EQ(errno, EMFILE);
  }
  // A blocked accept has reserved its descriptor already, so the first client still gets in;
  // the accept after it is the one that finds none.
  ASSERT_TRUE(first.Connect());
  ASSERT_TRUE(first.Send("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(first.ReadResponse().ends_with("\r\n\r\nup"));
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(ReadableWithin(client.fd(), 300)) << "answered although no descriptor was free";

  fillers.clear();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  std::string response = client.ReadResponse();  // accepting resumes within about a second
  EXPECT_TRUE(response.ends_with("\r\n\r\nup")) << response;

  LoopbackClient next(server.port());
  ASSERT_TRUE(next.Send("GET / HTTP/1.1\r\n\r\n"));
  response = next.ReadResponse();
  EXPECT_TRUE(response.ends_with("\r\n\r\nup")) << response;
  server.Stop();
  EXPECT_TRUE(server.served().ok()) << server.served().message();
}

TEST(RaiseOpenFileLimit, LiftsTheSoftLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  RaiseOpenFileLimit();
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(now.rlim_max, saved.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace kv::http
