// ReactorResources: what the connections of one reactor share, one at a time, whatever moves
// their bytes (an epoll set or an io_uring ring).
//
// Every backend's reactor owns one and hands it to each connection core it starts
// (connection_core.h). It holds the buffer pool the cores take their blocks from, the pool of
// request progress they take when a request begins (request_progress.h), the Request/Response
// pair a handler sees, the router, the "Date" text and the clock of the current wake-up, its
// repeatable answer (repeatable_answer.h), the lists of held connections (held_connections.h),
// the engine's notices and the stopping flag.
//
// Threads: the owning reactor's thread only, apart from `stopping`, which any thread may set
// (BeginStop) and the reactor reads, and the held lists' published counts (see there).
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/http/core/buffer_pool.h"
#include "pkg/http/core/engine_notices.h"
#include "pkg/http/core/held_connections.h"
#include "pkg/http/core/repeatable_answer.h"
#include "pkg/http/core/request_progress.h"
#include "pkg/http/core/router.h"
#include "pkg/http/wire/date_clock.h"
#include "pkg/http/wire/exchange.h"
#include "pkg/http/wire/response_writer.h"

namespace kv::http {

// What one request borrows from its reactor while it is dispatched.
struct Exchange {
  Request request;
  Response response;
  ResponseHeadCache heads;      // the head of the last answer, for answers alike but for the body
  std::string routing_scratch;  // holds a lowered routing path
};

class ReactorResources {
 public:
  // How long a connection may linger after its closing answer; the backend closes it then.
  static constexpr int64_t kLingerMs = 3000;
  // Blocks (and request progress) each reactor holds from its start, for serving when memory
  // has run out.
  static constexpr size_t kPrefilledBlocks = 16;

  ReactorResources(const Router& router, EngineNotices& notices) : router_(router), notices_(notices) {
    // A lowered routing path never outgrows the input block.
    exchange_.routing_scratch.reserve(BufferPool::kBlockSize);
    pool_.Prefill(kPrefilledBlocks);
    progress_.Prefill(kPrefilledBlocks);
    BeginTurn();
  }
  ReactorResources(const ReactorResources&) = delete;
  ReactorResources& operator=(const ReactorResources&) = delete;

  BufferPool& pool() { return pool_; }
  RequestProgressPool& progress() { return progress_; }
  Exchange& exchange() { return exchange_; }
  const Router& router() const { return router_; }
  EngineNotices& notices() { return notices_; }
  HeldConnections& held() { return held_; }
  const HeldConnections& held() const { return held_; }

  // Once per wake-up of the reactor, before it serves: the "Date" text is copied from the clock
  // and the held lists' clock is read, so that neither costs anything per response; the last
  // wake-up's repeatable answer is forgotten.
  void BeginTurn() {
    CopyHttpDate(date_);
    turn_us_ = HeldClockMicros();
    repeatable_.Forget();
  }
  // The repeatable answer of this wake-up (repeatable_answer.h).
  RepeatableAnswer& repeatable() { return repeatable_; }
  // The "Date" text of this wake-up.
  std::string_view date() const { return {date_, kHttpDateSize}; }
  // When this wake-up began (HeldClockMicros): the stamp of the held places taken in it. A
  // connection placed late in a long turn looks older by at most that turn, which neither the
  // order of a list nor the choice among reactors notices.
  int64_t turn_us() const { return turn_us_; }

  // Frees the blocks and the request progress kept for reuse beyond the reserve, so that the
  // allocator can give their memory to whoever needs it.
  void ReleaseSpare() {
    pool_.ReleaseSpare(kPrefilledBlocks);
    progress_.ReleaseSpare(kPrefilledBlocks);
  }

  // The bytes of the delivery a connection is consuming (ConnectionCore::Consume) that it has not
  // taken yet: a request answered while the server stops looks there for one behind it. One
  // delivery at a time per reactor thread; empty between them.
  std::string_view& delivery_rest() { return delivery_rest_; }

  // Any thread, once the server stops: from then on every answer decides its "Connection: close"
  // as a stopping connection does (connection_core.h).
  void BeginStop() { stopping_.store(true, std::memory_order_release); }
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }

 private:
  const Router& router_;
  EngineNotices& notices_;
  std::atomic<bool> stopping_{false};
  BufferPool pool_;
  RequestProgressPool progress_;
  HeldConnections held_;
  Exchange exchange_;
  RepeatableAnswer repeatable_;
  char date_[kHttpDateSize] = {};
  int64_t turn_us_ = 0;
  std::string_view delivery_rest_;
};

}  // namespace kv::http
