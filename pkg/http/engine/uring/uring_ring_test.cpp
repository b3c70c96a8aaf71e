// The ring wrapper against real loopback sockets: multishot accept, receives into provided
// buffers (handed back, and ENOBUFS when they run dry), a send linked to its close, a closing
// answer held back for the shutdown, and
// cancellation at close without leaking a buffer or a descriptor.
#include "pkg/http/engine/uring/uring_ring.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/base/unique_fd.h"

namespace kv::http {
namespace {

constexpr uint64_t kAcceptToken = 1;
constexpr uint64_t kReceiveToken = 2;
constexpr uint64_t kSendToken = 3;
constexpr uint64_t kCloseToken = 4;
constexpr uint64_t kCancelToken = 5;
constexpr uint16_t kGroup = 7;

struct Completion {
  uint64_t token;
  int res;
  uint32_t flags;
};

size_t OpenDescriptors() {
  size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

UniqueFd Listen(uint16_t& port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(fd.get(), 64);
  socklen_t size = sizeof address;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(address.sin_port);
  return fd;
}

UniqueFd Connect(uint16_t port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

class UringRingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Error refused = UringRing::Probe(); !refused.ok()) {
      GTEST_SKIP() << "io_uring refused here: " << refused.message();
    }
    Result<std::unique_ptr<UringRing>> ring = UringRing::Create({});
    ASSERT_TRUE(ring.ok()) << ring.error().message();
    ring_ = std::move(*ring);
    listener_ = Listen(port_);
    // A client and the server's end of its connection, taken with a plain accept.
    client_ = Connect(port_);
    server_ = UniqueFd(accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    ASSERT_TRUE(server_.valid());
  }

  void TearDown() override {
    buffers_.reset();  // before the ring it is registered with
  }

  void MakeBuffers(unsigned count, unsigned size) {
    Result<std::unique_ptr<ProvidedBuffers>> made = ProvidedBuffers::Create(*ring_, kGroup, count, size);
    ASSERT_TRUE(made.ok()) << made.error().message();
    buffers_ = std::move(*made);
  }

  // Waits (two seconds at most) until `want` completions have come, and returns them; the bytes
  // of a receive are copied out and its buffer noted as taken.
  std::vector<Completion> Wait(size_t want) {
    std::vector<Completion> seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (seen.size() < want && std::chrono::steady_clock::now() < deadline) {
      EXPECT_EQ(ring_->SubmitAndWait(100), 0);
      ring_->ForEachCompletion([&](const io_uring_cqe& cqe) {
        seen.push_back({cqe.user_data, cqe.res, cqe.flags});
        if (ProvidedBuffers::Carries(cqe)) {
          buffers_->NoteTaken();
          received_ += buffers_->BytesOf(cqe);
          taken_.push_back(ProvidedBuffers::IdOf(cqe));
        }
      });
    }
    return seen;
  }

  void GiveAllBack() {
    for (uint16_t id : taken_) buffers_->Give(id);
    taken_.clear();
    buffers_->Publish();
  }

  std::unique_ptr<UringRing> ring_;
  std::unique_ptr<ProvidedBuffers> buffers_;
  uint16_t port_ = 0;
  UniqueFd listener_;
  UniqueFd client_;
  UniqueFd server_;
  std::string received_;
  std::vector<uint16_t> taken_;
};

TEST_F(UringRingTest, SetsUpWithDeferredTaskRunningWhereTheKernelHasIt) {
  // Every kernel that has provided-buffer rings (5.19) has a single issuer with deferred task
  // running from 6.1 on; older ones get cooperative task running. Either way the ring works.
  EXPECT_NE(ring_->task_running(), UringTaskRunning::kPlain);
  Result<std::unique_ptr<UringRing>> plain = UringRing::Create({.defer_taskrun = false});
  ASSERT_TRUE(plain.ok());
  EXPECT_NE((*plain)->task_running(), UringTaskRunning::kDeferred);
}

TEST_F(UringRingTest, MultishotAcceptTakesEveryQueuedConnectionAndStaysArmed) {
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(Connect(port_));
  ring_->PrepMultishotAccept(listener_.get(), kAcceptToken);
  std::vector<Completion> accepted = Wait(3);
  ASSERT_EQ(accepted.size(), 3u);
  for (const Completion& c : accepted) {
    EXPECT_EQ(c.token, kAcceptToken);
    ASSERT_GE(c.res, 0);
    EXPECT_TRUE(c.flags & IORING_CQE_F_MORE) << "the accept stays armed";
    EXPECT_TRUE(fcntl(c.res, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(c.res, F_GETFD) & FD_CLOEXEC);
    close(c.res);
  }
  // A later connection is taken by the same submission.
  UniqueFd late = Connect(port_);
  std::vector<Completion> again = Wait(1);
  ASSERT_EQ(again.size(), 1u);
  ASSERT_GE(again[0].res, 0);
  close(again[0].res);
}

TEST_F(UringRingTest, ReceivesIntoProvidedBuffersAndReportsEnobufsWhenTheyRunDry) {
  MakeBuffers(2, 8);
  ring_->PrepReceive(server_.get(), kGroup, true, kReceiveToken);
  // Each send waits for its completion, so that each lands in a buffer of its own.
  const std::string pieces[] = {"first-8b", "second8b"};
  for (const std::string& piece : pieces) {
    ASSERT_EQ(send(client_.get(), piece.data(), piece.size(), 0), 8);
    std::vector<Completion> got = Wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].res, 8);
    EXPECT_TRUE(got[0].flags & IORING_CQE_F_MORE);
  }
  EXPECT_EQ(received_, "first-8bsecond8b");
  EXPECT_EQ(buffers_->out(), 2u);
  // Both buffers are out: the next bytes find none, and the multishot receive ends.
  ASSERT_EQ(send(client_.get(), "third", 5, 0), 5);
  std::vector<Completion> dry = Wait(1);
  ASSERT_EQ(dry.size(), 1u);
  EXPECT_EQ(dry[0].res, -ENOBUFS);
  EXPECT_FALSE(dry[0].flags & IORING_CQE_F_MORE);
  EXPECT_FALSE(dry[0].flags & IORING_CQE_F_BUFFER);
  // Handed back and armed again, the receive finds the bytes that waited in the socket.
  GiveAllBack();
  EXPECT_EQ(buffers_->out(), 0u);
  ring_->PrepReceive(server_.get(), kGroup, true, kReceiveToken);
  std::vector<Completion> resumed = Wait(1);
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0].res, 5);
  EXPECT_EQ(received_, "first-8bsecond8bthird");
}

TEST_F(UringRingTest, OneShotReceiveEndsAfterItsBytesAndSeesTheEndOfStream) {
  MakeBuffers(4, 64);
  ASSERT_EQ(send(client_.get(), "GET", 3, 0), 3);
  ring_->PrepReceive(server_.get(), kGroup, false, kReceiveToken);
  std::vector<Completion> got = Wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].res, 3);
  EXPECT_FALSE(got[0].flags & IORING_CQE_F_MORE);
  GiveAllBack();
  client_.reset();
  ring_->PrepReceive(server_.get(), kGroup, true, kReceiveToken);
  std::vector<Completion> end = Wait(1);
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].res, 0);
  EXPECT_FALSE(end[0].flags & IORING_CQE_F_BUFFER) << "the end of stream takes no buffer";
  EXPECT_FALSE(end[0].flags & IORING_CQE_F_MORE);
}

TEST_F(UringRingTest, AnyUnseenSeesACompletionPostedWhileTheTurnIsVisited) {
  // Bytes wait in the socket; while another completion is visited, a receive is armed and
  // submitted. It takes the bytes at once, so they are no longer in the socket: the completion
  // that carries them is the only place left to find them in before the turn ends.
  MakeBuffers(4, 64);
  ASSERT_EQ(send(client_.get(), "GET", 3, 0), 3);
  constexpr uint64_t kNopToken = 9;
  io_uring_sqe* nop = ring_->Sqe();
  io_uring_prep_nop(nop);
  io_uring_sqe_set_data64(nop, kNopToken);
  std::vector<bool> seen_while_visiting;
  bool socket_empty = false;
  ASSERT_EQ(ring_->SubmitAndWait(1000), 0);
  ring_->ForEachCompletion([&](const io_uring_cqe& cqe) {
    if (cqe.user_data != kNopToken) return;
    const auto receive_done = [](const io_uring_cqe& c) { return c.user_data == kReceiveToken && c.res > 0; };
    seen_while_visiting.push_back(ring_->AnyUnseen(receive_done));
    ring_->PrepReceive(server_.get(), kGroup, true, kReceiveToken);
    ASSERT_EQ(ring_->Submit(), 0);
    char byte;
    socket_empty = recv(server_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0;
    seen_while_visiting.push_back(ring_->AnyUnseen(receive_done));
  });
  ASSERT_EQ(seen_while_visiting.size(), 2u);
  EXPECT_FALSE(seen_while_visiting[0]);
  if (!socket_empty) GTEST_SKIP() << "this kernel does not receive at submission";
  EXPECT_TRUE(seen_while_visiting[1]) << "a receive completed after the turn began is missed";
  EXPECT_FALSE(ring_->overflowed());
  // It is handled in the next turn, once.
  std::vector<Completion> next = Wait(1);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].token, kReceiveToken);
  EXPECT_EQ(received_, "GET");
}

TEST_F(UringRingTest, CancelledReceiveAndCloseLeakNeitherBufferNorDescriptor) {
  MakeBuffers(4, 64);
  const size_t before = OpenDescriptors();
  ring_->PrepReceive(server_.get(), kGroup, true, kReceiveToken);
  ASSERT_EQ(ring_->Submit(), 0);
  ring_->PrepCancel(kReceiveToken, kCancelToken);
  ring_->PrepClose(server_.release(), kCloseToken);
  std::vector<Completion> done = Wait(3);
  ASSERT_EQ(done.size(), 3u);
  for (const Completion& c : done) {
    if (c.token == kReceiveToken) {
      EXPECT_EQ(c.res, -ECANCELED);
      EXPECT_FALSE(c.flags & IORING_CQE_F_MORE);
    } else {
      EXPECT_EQ(c.res, 0) << "token " << c.token;
    }
  }
  EXPECT_EQ(buffers_->out(), 0u);
  EXPECT_EQ(OpenDescriptors(), before - 1);
  // The client sees the end of stream: the socket is really gone.
  char byte;
  EXPECT_EQ(recv(client_.get(), &byte, 1, 0), 0);
}

TEST_F(UringRingTest, SendLinkedToCloseDeliversAllBytesThenReleasesTheSocket) {
  // Larger than the socket buffers, so the send has to wait for the client to read.
  int small = 4096;
  setsockopt(server_.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string answer(1 << 20, 'a');
  ring_->PrepSendThenClose(server_.get(), answer, kSendToken, kCloseToken);
  // With deferred task running the send goes on only while this thread waits on the ring: the
  // client reads without blocking in between.
  std::string got;
  std::vector<Completion> done;
  char chunk[65536];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (bool ended = false; !ended && std::chrono::steady_clock::now() < deadline;) {
    EXPECT_EQ(ring_->SubmitAndWait(10), 0);
    ring_->ForEachCompletion([&](const io_uring_cqe& cqe) {
      done.push_back({cqe.user_data, cqe.res, cqe.flags});
    });
    for (;;) {
      ssize_t n = recv(client_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        got.append(chunk, static_cast<size_t>(n));
        continue;
      }
      ended = n == 0;
      break;
    }
  }
  EXPECT_EQ(got.size(), answer.size());
  if (done.size() < 2) {
    for (const Completion& c : Wait(2 - done.size())) done.push_back(c);
  }
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].token, kSendToken);
  EXPECT_EQ(done[0].res, static_cast<int>(answer.size()));
  EXPECT_EQ(done[1].token, kCloseToken);
  EXPECT_EQ(done[1].res, 0);
  EXPECT_EQ(fcntl(server_.release(), F_GETFD), -1) << "closed by the ring";
}

TEST_F(UringRingTest, ClosingSendReachesTheClientDespiteUnreadInputWhenShutBeforeTheClose) {
  // Bytes the server never reads make the close reset the connection; the answer, held back for
  // the end of stream, must have left with the shutdown before that.
  ASSERT_EQ(send(client_.get(), "GET / HTTP/1.1\r\n\r\n", 18, 0), 18);
  pollfd wait{server_.get(), POLLIN, 0};
  ASSERT_EQ(poll(&wait, 1, 2000), 1);
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  ring_->PrepClosingSend(server_.get(), answer, kSendToken);
  std::vector<Completion> done = Wait(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].token, kSendToken);
  EXPECT_EQ(done[0].res, static_cast<int>(answer.size()));
  ASSERT_EQ(shutdown(server_.get(), SHUT_WR), 0);
  server_.reset();
  std::string got;
  char chunk[256];
  for (ssize_t n; (n = recv(client_.get(), chunk, sizeof chunk, 0)) > 0;) got.append(chunk, n);
  EXPECT_EQ(got, answer);
}

TEST_F(UringRingTest, FailedSendCancelsItsLinkedCloseAndKeepsTheDescriptor) {
  // The peer resets the connection: every send fails from then on.
  linger reset{1, 0};
  setsockopt(client_.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  client_.reset();
  char byte;
  pollfd wait{server_.get(), POLLIN, 0};
  ASSERT_EQ(poll(&wait, 1, 2000), 1);
  ASSERT_EQ(recv(server_.get(), &byte, 1, MSG_PEEK), -1);
  const std::string answer(1 << 16, 'a');
  ring_->PrepSendThenClose(server_.get(), answer, kSendToken, kCloseToken);
  std::vector<Completion> done = Wait(2);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].token, kSendToken);
  EXPECT_LT(done[0].res, 0);
  EXPECT_EQ(done[1].token, kCloseToken);
  EXPECT_EQ(done[1].res, -ECANCELED);
  EXPECT_NE(fcntl(server_.get(), F_GETFD), -1) << "a cancelled close leaves the socket open";
}

TEST(ProvidedBuffers, RefusesACountThatIsNotAPowerOfTwo) {
  if (!UringRing::Probe().ok()) GTEST_SKIP() << "io_uring refused here";
  Result<std::unique_ptr<UringRing>> ring = UringRing::Create({});
  ASSERT_TRUE(ring.ok());
  EXPECT_FALSE(ProvidedBuffers::Create(**ring, 0, 3, 64).ok());
  EXPECT_FALSE(ProvidedBuffers::Create(**ring, 0, 0, 64).ok());
}

}  // namespace
}  // namespace kv::http
