// EngineNotices: what the engine has to say about itself under pressure, for the operator.
//
// Two things are counted: connections closed to make room for new ones (reclamation), and
// connections closed because an allocation failed while they were served. Any thread counts
// (a relaxed add, only on those rare paths, and a prompt to the serving thread when a count
// becomes due); the serving thread hands the counts to the server's sink at most once a second
// per kind, so a flood of failures writes one record a second, each saying how many connections
// it stands for. The sink runs on the serving thread only, never on a reactor, so a slow log
// consumer cannot stall serving.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>

namespace kv::http {

enum class EngineNoticeKind { kReclaimed, kAllocationFailed };
using EngineNoticeSink = std::function<void(EngineNoticeKind kind, uint64_t connections)>;

class EngineNotices {
 public:
  static constexpr int64_t kIntervalMs = 1000;

  void Reclaimed(uint64_t connections) {
    if (connections != 0) reclaimed_.Add(connections, prompt_fd_);
  }
  void AllocationFailed() { allocation_failed_.Add(1, prompt_fd_); }
  // Any thread: failed allocations are counted and not yet reported.
  bool allocation_failures_pending() const {
    return allocation_failed_.pending.load(std::memory_order_relaxed) != 0;
  }

  // Serving thread: an eventfd written when a count becomes due, so the report is prompt; -1
  // for none.
  void SetPrompt(int eventfd) { prompt_fd_.store(eventfd, std::memory_order_release); }

  // Serving thread: hands what is due to `sink` (when set) and counts it as reported.
  void Report(const EngineNoticeSink& sink, int64_t now_ms) {
    reclaimed_.Report(sink, EngineNoticeKind::kReclaimed, now_ms);
    allocation_failed_.Report(sink, EngineNoticeKind::kAllocationFailed, now_ms);
  }

 private:
  struct Counter {
    std::atomic<uint64_t> pending{0};
    int64_t last_ms = INT64_MIN / 2;  // serving thread only

    void Add(uint64_t count, const std::atomic<int>& prompt_fd) {
      if (pending.fetch_add(count, std::memory_order_relaxed) != 0) return;
      int fd = prompt_fd.load(std::memory_order_acquire);
      uint64_t one = 1;
      if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
        // An eventfd write of 1 cannot fail short of overflow; the next tick reports anyway.
      }
    }

    void Report(const EngineNoticeSink& sink, EngineNoticeKind kind, int64_t now_ms) {
      if (pending.load(std::memory_order_relaxed) == 0 || now_ms - last_ms < kIntervalMs) return;
      last_ms = now_ms;
      uint64_t count = pending.exchange(0, std::memory_order_relaxed);
      if (sink) sink(kind, count);
    }
  };

  Counter reclaimed_;
  Counter allocation_failed_;
  std::atomic<int> prompt_fd_{-1};
};

}  // namespace kv::http
