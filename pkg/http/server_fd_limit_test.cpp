// The accept loop when the process runs out of descriptors, on each backend: held connections
// make room, and the reserve answers when none can. Kept in its own program because it lowers the
// process's open-file limit.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/http/loopback_client.h"
#include "pkg/http/server.h"
#include "pkg/http/wire/request_parser.h"

namespace kv::http {
namespace {

using testing::LoopbackClient;
using testing::TestServer;

void Routes(Router& router) {
  router.Handle("GET", "/", [](const Request&, Response& response) { response.AppendBody("up"); });
  // Keeps the reactor busy while clients queue up on the listener.
  router.Handle("GET", "/slow", [](const Request&, Response& response) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    response.AppendBody("up");
  });
  router.Handle("GET", "/huge",
                [](const Request&, Response& response) { response.body().assign(kMaxBodyBytes * 2, 'y'); });
}

bool ReadableWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// Takes every free descriptor of the process; a second round takes what the server released.
std::vector<UniqueFd> TakeAllDescriptors() {
  std::vector<UniqueFd> fillers;
  for (int round = 0; round < 2; ++round) {
    if (round == 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (;;) {
      int fd = dup(STDERR_FILENO);
      if (fd < 0) break;
      fillers.emplace_back(fd);
    }
  }
  return fillers;
}

class AcceptLoop : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (testing::RefusedHere(GetParam())) GTEST_SKIP() << "the kernel refuses io_uring here";
  }
  ServerSettings Settings() const {
    return {.max_connections = 1000, .reactor_threads = 1, .engine = GetParam()};
  }
};

// Lowers the open-file limit to 256 for the test's life, and puts it back.
class LowOpenFileLimit {
 public:
  LowOpenFileLimit() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = 256;
    set_ = setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~LowOpenFileLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool set() const { return set_; }

 private:
  rlimit saved_{};
  bool set_ = false;
};

// Serving has begun (reactors hold their descriptors) once a request is answered, and the
// server's side of this connection is closed once the client sees the end of stream.
void WarmUp(int port) {
  LoopbackClient warm_up(port);
  ASSERT_TRUE(warm_up.Send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
  ASSERT_NE(warm_up.ReadToEnd(), "");
}

KV_ON_EACH_BACKEND(AcceptLoop);

TEST_P(AcceptLoop, OutOfDescriptorsHeldConnectionsMakeRoomAndTheReserveAnswersWhenNoneCan) {
  // Lowered before the server starts, as a process's limit is: an io_uring accept reads the
  // limit once, when it is armed.
  std::optional<LowOpenFileLimit> limit(std::in_place);
  ASSERT_TRUE(limit->set());
  TestServer server(Settings(), Routes);
  ASSERT_NE(server.port(), 0);
  WarmUp(server.port());
  LoopbackClient idle(server.port());
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(idle.ReadResponse().ends_with("\r\n\r\nup"));
  // The clients' sockets exist before the descriptors run out; connecting needs none more on
  // this side, but the server's accept needs one.
  LoopbackClient busy(server.port(), /*connect_now=*/false);
  int narrow = 4096;
  setsockopt(busy.fd(), SOL_SOCKET, SO_RCVBUF, &narrow, sizeof narrow);
  LoopbackClient refused(server.port(), /*connect_now=*/false);
  std::vector<UniqueFd> fillers = TakeAllDescriptors();
  ASSERT_EQ(errno, EMFILE);

  // The idle connection is closed so that the newcomer is served at once.
  ASSERT_TRUE(busy.Connect());
  ASSERT_TRUE(busy.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(busy.ReadResponse().ends_with("\r\n\r\nup"));
  EXPECT_EQ(idle.ReadToEnd(), "");

  // An answer in flight is never taken: with nothing else held, the reserve lets the next
  // client have the fixed 503 instead of waiting.
  ASSERT_TRUE(busy.Send("GET /huge HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(ReadableWithin(busy.fd(), 5000));
  ASSERT_TRUE(refused.Connect());
  // A refused connection lingers until its client's end, holding its descriptor meanwhile: this
  // client ends its side at once, so the descriptor is back before the next one comes.
  shutdown(refused.fd(), SHUT_WR);
  std::string answer = refused.ReadToEnd();
  EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer;
  EXPECT_TRUE(
      answer.ends_with("\r\n\r\nThe connection cannot be served because the "
                       "concurrency limit was exceeded\n"))
      << answer;

  // And the reserve is whole again for the one after it.
  fillers.clear();
  fillers = TakeAllDescriptors();
  fillers.pop_back();  // for this client's own socket
  LoopbackClient again(server.port(), /*connect_now=*/false);
  ASSERT_TRUE(again.Connect());
  EXPECT_EQ(again.ReadToEnd().rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u);

  fillers.clear();
  limit.reset();
  LoopbackClient next(server.port());
  ASSERT_TRUE(next.Send("GET / HTTP/1.1\r\n\r\n"));
  std::string response = next.ReadResponse();
  EXPECT_TRUE(response.ends_with("\r\n\r\nup")) << response;
  server.Stop();
  EXPECT_TRUE(server.served().ok()) << server.served().message();
}

// Two newcomers queue up while the reactor is busy and descriptors are out: the held connection
// is closed for the first, and the first, once answered, for the second. On io_uring the first
// has only a receive queued when the second needs room: it must be served before it is judged
// (not closed as a fresh head with its request unread), and the receive of a connection closed
// then names a descriptor number that the next accept hands out again: it must not read the
// second's request.
TEST_P(AcceptLoop, NewcomersQueuedTogetherWhileDescriptorsAreOutGetTheirOwnRequestsAnswered) {
  LowOpenFileLimit limit;  // before the server starts, as above
  ASSERT_TRUE(limit.set());
  TestServer server(Settings(), Routes);
  ASSERT_NE(server.port(), 0);
  WarmUp(server.port());
  LoopbackClient held(server.port());
  ASSERT_TRUE(held.Send("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(held.ReadResponse().ends_with("\r\n\r\nup"));

  LoopbackClient first(server.port(), /*connect_now=*/false);
  LoopbackClient second(server.port(), /*connect_now=*/false);
  std::vector<UniqueFd> fillers = TakeAllDescriptors();
  ASSERT_EQ(errno, EMFILE);

  ASSERT_TRUE(held.Send("GET /slow HTTP/1.1\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the handler is running
  ASSERT_TRUE(first.Connect());
  ASSERT_TRUE(first.Send("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(second.Connect());
  ASSERT_TRUE(second.Send("GET / HTTP/1.1\r\n\r\n"));

  EXPECT_TRUE(held.ReadResponse().ends_with("\r\n\r\nup"));
  for (LoopbackClient* newcomer : {&first, &second}) {
    std::string answer = newcomer->ReadResponse();
    EXPECT_TRUE(answer.ends_with("\r\n\r\nup")) << (newcomer == &first ? "first: " : "second: ") << answer;
  }
  server.Stop();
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
