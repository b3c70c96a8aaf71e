// Engine micro-benchmarks that print figures.
//
//   http_engine_bench serve PORT [THREADS]   serve a 40-byte text/html page on 127.0.0.1:PORT
//                                            until killed (for wrk, strace, perf)
//   http_engine_bench idle [CONNECTIONS]     user memory of idle keep-alive connections
//   http_engine_bench pipeline [ROUNDS]      in-process: 16 pipelined requests per write on one
//                                            connection; requests per second and allocations
//                                            per request
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "pkg/http/engine/epoll/connection_table.h"
#include "pkg/http/engine/epoll/epoll_connection.h"
#include "pkg/http/loopback_client.h"
#include "pkg/http/server.h"

// Counts every allocation of the process, for the allocations-per-request figure.
std::atomic<uint64_t> g_allocations{0};

void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace kv::http {
namespace {

void PageRoutes(Router& router) {
  auto page = [](const Request&, Response& response) {
    response.SetContentType("text/html");
    response.AppendBody("<div class=\"copyright\">&copy; 2026</div>");
  };
  router.Handle("HEAD", "/", page);
  router.Handle("GET", "/", page);
}

// Bytes the allocator has handed out (small blocks and mmapped ones). Kernel socket buffers are
// not the process's memory and are left out, as they are for any server.
size_t HeapInUse() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

int Serve(int port, unsigned threads) {
  Result<UniqueFd> listener = ListenTcp4("127.0.0.1", port);
  if (!listener.ok()) {
    std::fprintf(stderr, "%s\n", std::string(listener.error().message()).c_str());
    return 1;
  }
  RaiseOpenFileLimit();
  HttpServer server({.max_connections = 262144, .reactor_threads = threads});
  PageRoutes(server.router());
  std::printf("serving 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  Error error = server.Serve(listener->get());
  std::fprintf(stderr, "serve ended: %s\n", std::string(error.message()).c_str());
  return 1;
}

// The clients run in a child process so that only the server's memory is measured.
int Idle(size_t connections) {
  RaiseOpenFileLimit();
  int to_child[2];
  int to_parent[2];
  if (pipe(to_child) != 0 || pipe(to_parent) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(to_child[1]);
    int port = 0;
    if (read(to_child[0], &port, sizeof port) != sizeof port) _exit(1);
    std::vector<std::unique_ptr<testing::LoopbackClient>> clients;
    for (size_t i = 0; i < connections; ++i) {
      auto client = std::make_unique<testing::LoopbackClient>(port);
      if (!client->connected() || !client->Send("GET / HTTP/1.1\r\n\r\n") || client->ReadResponse().empty()) {
        break;
      }
      clients.push_back(std::move(client));
    }
    size_t opened = clients.size();
    if (write(to_parent[1], &opened, sizeof opened) != sizeof opened) _exit(1);
    char wait_for_end;
    if (read(to_child[0], &wait_for_end, 1) < 0) _exit(1);
    _exit(0);
  }
  close(to_child[0]);
  testing::TestServer server({.max_connections = 262144, .reactor_threads = 1}, PageRoutes);
  {
    // Warm up: thread, pool, first table chunk and the Request/Response pair exist from here on.
    testing::LoopbackClient warm_up(server.port());
    warm_up.Send("GET / HTTP/1.1\r\n\r\n");
    warm_up.ReadResponse();
  }
  size_t before = HeapInUse();
  int port = server.port();
  size_t opened = 0;
  if (write(to_child[1], &port, sizeof port) != sizeof port ||
      read(to_parent[0], &opened, sizeof opened) != sizeof opened || opened == 0) {
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last ones go idle
  size_t after = HeapInUse();
  close(to_child[1]);
  waitpid(child, nullptr, 0);
  std::printf(
      "idle keep-alive connections: %zu; server heap growth %zu bytes = %.1f bytes per "
      "connection (sizeof(EpollConnection) %zu, table slots come in chunks of %zu)\n",
      opened, after - before, static_cast<double>(after - before) / opened, sizeof(EpollConnection),
      ConnectionTable::kChunkSlots);
  return 0;
}

// The client reads into a fixed buffer, so every allocation counted during the rounds is the
// server's.
int Pipeline(int rounds) {
  testing::TestServer server({.max_connections = 262144, .reactor_threads = 1}, PageRoutes);
  testing::LoopbackClient client(server.port());
  std::string batch;
  for (int i = 0; i < 16; ++i) batch += "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  size_t answer_size = 0;
  {
    client.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    answer_size = client.ReadResponse().size();
  }
  static char answers[16 * 4096];
  size_t batch_bytes = 16 * answer_size;
  auto run = [&](int count) {
    for (int r = 0; r < count; ++r) {
      if (!client.Send(batch)) return false;
      size_t got = 0;
      while (got < batch_bytes) {
        ssize_t n = recv(client.fd(), answers + got, batch_bytes - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
      }
    }
    return true;
  };
  if (answer_size == 0 || batch_bytes > sizeof answers || !run(100)) {
    std::printf("no answers\n");
    return 1;
  }
  uint64_t allocations_before = g_allocations.load();
  auto start = std::chrono::steady_clock::now();
  if (!run(rounds)) {
    std::printf("answers stopped\n");
    return 1;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  uint64_t allocations = g_allocations.load() - allocations_before;
  std::printf(
      "pipelined 16 x %d requests in %.3f s: %.0f requests/s on one connection, "
      "%.4f allocations per request\n",
      rounds, seconds, 16.0 * rounds / seconds, static_cast<double>(allocations) / (16.0 * rounds));
  return 0;
}

}  // namespace
}  // namespace kv::http

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc > 2) {
    unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 0;
    return kv::http::Serve(std::atoi(argv[2]), threads);
  }
  if (mode == "idle") return kv::http::Idle(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10000);
  if (mode == "pipeline") return kv::http::Pipeline(argc > 2 ? std::atoi(argv[2]) : 20000);
  std::fprintf(stderr, "usage: %s serve PORT [THREADS] | idle [N] | pipeline [ROUNDS]\n", argv[0]);
  return 2;
}
