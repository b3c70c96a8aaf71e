// Test support: a served HttpServer on a loopback port and a blocking client socket for it, and
// the list of backends every engine test runs on.
//
// TestServer runs Serve on its own thread and stops it (listener shut down, threads joined) when
// destroyed. LoopbackClient reads with a receive time-out so a missing answer fails a test
// instead of hanging it. For tests only; one client per thread.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/base/unique_fd.h"
#include "pkg/http/engine_choice.h"
#include "pkg/http/server.h"

namespace kv::http::testing {

// Engine tests are parameterised by backend: KV_ON_EACH_BACKEND(Fixture) runs a TEST_P suite on
// epoll and on io_uring, named .../epoll and .../io_uring; a fixture skips the io_uring run where
// RefusedHere says the kernel refuses a ring (a container's filter).
inline std::string BackendName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::kIoUring ? "io_uring" : "epoll";
}

#define KV_ON_EACH_BACKEND(fixture)                                                                     \
  INSTANTIATE_TEST_SUITE_P(Backends, fixture,                                                           \
                           ::testing::Values(::kv::http::Engine::kEpoll, ::kv::http::Engine::kIoUring), \
                           ::kv::http::testing::BackendName)

inline bool RefusedHere(Engine engine) { return engine == Engine::kIoUring && !ProbeIoUring().ok(); }

class TestServer {
 public:
  // `setup` registers the routes before serving begins.
  template <typename Setup>
  TestServer(ServerSettings settings, Setup setup) : server_(settings) {
    setup(server_.router());
    Result<UniqueFd> listener = ListenTcp4("127.0.0.1", 0);
    if (!listener.ok()) return;
    listener_ = std::move(*listener);
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { served_ = server_.Serve(listener_.get()); });
  }
  ~TestServer() { Stop(); }

  // Closes the listener; Serve returns. Established connections keep being served.
  void Stop() {
    if (!thread_.joinable()) return;
    shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }

  // The graceful stop: Serve returns once the listener is shut down.
  size_t BeginStop() {
    size_t open = server_.BeginStop();
    if (thread_.joinable()) thread_.join();
    return open;
  }

  int port() const { return port_; }
  const Error& served() const { return served_; }  // valid after Stop
  const HttpServer& server() const { return server_; }

 private:
  HttpServer server_;
  UniqueFd listener_;
  int port_ = 0;
  std::thread thread_;
  Error served_;
};

class LoopbackClient {
 public:
  // Connects at once unless `connect_now` is false (then call Connect).
  explicit LoopbackClient(int port, bool connect_now = true, int timeout_ms = 5000) : port_(port) {
    fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (connect_now) Connect();
  }

  bool Connect() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    return connected_;
  }

  bool connected() const { return connected_; }
  int fd() const { return fd_.get(); }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t sent = send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
  }

  void ShutdownWrite() { shutdown(fd_.get(), SHUT_WR); }

  // One response: the head and, when it has a Content-Length, that many body bytes. Bytes read
  // past it stay buffered for the next call. "" on time-out or end of stream before a head.
  std::string ReadResponse(bool head_request = false) {
    for (;;) {
      size_t head_end = buffered_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        size_t body = head_request ? 0 : ContentLength(buffered_.substr(0, head_end));
        size_t total = head_end + 4 + body;
        if (buffered_.size() >= total) {
          std::string response = buffered_.substr(0, total);
          buffered_.erase(0, total);
          return response;
        }
      }
      if (!Fill()) return "";
    }
  }

  // Everything until the server closes (or the time-out), including what is buffered.
  std::string ReadToEnd() {
    while (Fill()) {
    }
    return std::exchange(buffered_, std::string());
  }

  // Whether the server closed the connection (end of stream with nothing more to read).
  bool ClosedByServer() {
    if (!buffered_.empty()) return false;
    char byte;
    ssize_t got;
    do {
      got = recv(fd_.get(), &byte, 1, 0);
    } while (got < 0 && errno == EINTR);
    if (got > 0) buffered_.push_back(byte);
    return got == 0 || (got < 0 && errno == ECONNRESET);
  }

 private:
  static size_t ContentLength(std::string_view head) {
    size_t at = head.find("\r\nContent-Length: ");
    if (at == std::string_view::npos) return 0;
    return std::stoul(std::string(head.substr(at + 18, head.find("\r\n", at + 2) - at - 18)));
  }

  bool Fill() {
    char chunk[65536];
    ssize_t got = recv(fd_.get(), chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) return true;
    if (got <= 0) return false;
    buffered_.append(chunk, static_cast<size_t>(got));
    return true;
  }

  int port_;
  UniqueFd fd_;
  bool connected_ = false;
  std::string buffered_;
};

}  // namespace kv::http::testing
