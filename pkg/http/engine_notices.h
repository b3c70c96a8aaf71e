// EngineNotices: what the engine has to say about itself under pressure, for the operator.
//
// Two things are counted: connections closed to make room for new ones (reclamation), and
// connections closed because an allocation failed while they were served. Any thread counts
// (a relaxed add, only on those rare paths); the serving thread hands the counts to the server's
// sink at most once a second per kind, so a flood of failures writes one record a second, each
// saying how many connections it stands for. The sink runs on the serving thread only, never on
// a reactor, so a slow log consumer cannot stall serving.
#pragma once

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
    if (connections != 0) reclaimed_.pending.fetch_add(connections, std::memory_order_relaxed);
  }
  void AllocationFailed() { allocation_failed_.pending.fetch_add(1, std::memory_order_relaxed); }

  // Serving thread: hands what is due to `sink` (when set) and counts it as reported.
  void Report(const EngineNoticeSink& sink, int64_t now_ms) {
    reclaimed_.Report(sink, EngineNoticeKind::kReclaimed, now_ms);
    allocation_failed_.Report(sink, EngineNoticeKind::kAllocationFailed, now_ms);
  }

 private:
  struct Counter {
    std::atomic<uint64_t> pending{0};
    int64_t last_ms = INT64_MIN / 2;  // serving thread only

    void Report(const EngineNoticeSink& sink, EngineNoticeKind kind, int64_t now_ms) {
      if (pending.load(std::memory_order_relaxed) == 0 || now_ms - last_ms < kIntervalMs) return;
      last_ms = now_ms;
      uint64_t count = pending.exchange(0, std::memory_order_relaxed);
      if (sink) sink(kind, count);
    }
  };

  Counter reclaimed_;
  Counter allocation_failed_;
};

}  // namespace kv::http
