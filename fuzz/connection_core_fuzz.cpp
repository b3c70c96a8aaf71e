// Drives the connection core with the input as the bytes a client sends: once whole (the
// reference), then again cut at random points, through both ways of receiving, with random send
// progress, turns and, sometimes, one failed allocation. The cuts come from a generator seeded by
// the input, so every finding replays. What must hold:
// - the answers are the reference's, in order and none lost (after a failed allocation: a prefix
//   of them, then at most the fixed 503), though the reference dispatches every request and the
//   cut run may copy answers to identical requests;
// - nothing is sent once the core has decided to close;
// - the output never holds more than a block plus one answer;
// - once the connection is released, every block and request progress is back with the pools.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "pkg/http/core/connection_core.h"
#include "pkg/http/core/engine_notices.h"
#include "pkg/http/core/reactor_resources.h"
#include "pkg/http/core/router.h"

namespace {

using kv::http::BufferPool;
using kv::http::ConnectionCore;
using kv::http::RequestProgress;

// --- Allocation accounting and one failure on demand -------------------------------------------

// Blocks come from new[] and are counted while alive; request progress comes from new of its
// size inside the core, and is remembered while alive (deletes carry no size here). A block or progress that
// the core keeps after Release then shows.
long live_arrays = 0;
constexpr int kProgressRoom = 256;
void* live_progress[kProgressRoom];
int live_progress_count = 0;
long fail_countdown = -1;  // the allocation inside the core that fails (0: the next); -1: none
bool failure_fired = false;
bool in_core = false;  // only the core's own allocations count towards the failure

void* Allocate(size_t size, bool array) {
  if (in_core && fail_countdown >= 0 && fail_countdown-- == 0) {
    failure_fired = true;
    throw std::bad_alloc();
  }
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  if (array) {
    ++live_arrays;
  } else if (in_core && size == sizeof(RequestProgress) && live_progress_count < kProgressRoom) {
    live_progress[live_progress_count++] = memory;
  }
  return memory;
}

void Forget(void* memory) {
  for (int i = 0; i < live_progress_count; ++i) {
    if (live_progress[i] == memory) {
      live_progress[i] = live_progress[--live_progress_count];
      return;
    }
  }
}

}  // namespace

// The fuzzing runtime allocates with the sanitizer's operator new before these replace it, and
// frees through them: a mismatch only in name, since both end in malloc and free.
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }

void* operator new(size_t size) { return Allocate(size, false); }
void* operator new[](size_t size) { return Allocate(size, true); }
void operator delete(void* memory) noexcept {
  if (memory != nullptr) Forget(memory);
  std::free(memory);
}
void operator delete(void* memory, size_t) noexcept { operator delete(memory); }
void operator delete[](void* memory) noexcept {
  if (memory != nullptr) --live_arrays;
  std::free(memory);
}
void operator delete[](void* memory, size_t) noexcept { operator delete[](memory); }

namespace {

constexpr size_t kLargestAnswer = 10000 + 256;  // /huge's body and a head

// Whether "/" and "/big" let identical requests get copies of their answers: off for the
// reference, so that the copies are checked against answers dispatched one by one.
bool repeatable = false;

void Routes(kv::http::Router& router) {
  using kv::http::Request;
  using kv::http::Response;
  router.Handle("GET", "/", [](const Request&, Response& response) {
    if (repeatable) response.SetRepeatable();
    response.AppendBody("index");
  });
  router.Handle("HEAD", "/", [](const Request&, Response& response) {
    if (repeatable) response.SetRepeatable();
    response.AppendBody("index");
  });
  router.Handle("GET", "/big", [](const Request&, Response& response) {
    if (repeatable) response.SetRepeatable();
    response.AppendBody(std::string(3000, 'b'));
  });
  router.Handle("GET", "/huge",
                [](const Request&, Response& response) { response.AppendBody(std::string(10000, 'h')); });
  router.Handle("POST", "/upload",
                [](const Request&, Response& response) { response.AppendBody("uploaded"); });
}

// splitmix64: small, and the same everywhere.
class Generator {
 public:
  explicit Generator(std::string_view seed) {
    for (unsigned char c : seed) state_ = state_ * 1099511628211u ^ c;
  }
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }
  size_t Below(size_t bound) { return bound == 0 ? 0 : static_cast<size_t>(Next() % bound); }

 private:
  uint64_t state_ = 1469598103934665603u;
};

// A backend with nothing unread in its socket but what the harness still holds back.
class FuzzCore : public ConnectionCore {
 public:
  bool bytes_left = false;

 protected:
  bool InputMayWait(bool) override { return bytes_left; }
};

// "100 Continue" depends on whether the body came with the head, so it is left out of the
// comparison.
std::string WithoutContinue(std::string text) {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  for (size_t at = text.find(kContinue); at != std::string::npos; at = text.find(kContinue, at)) {
    text.erase(at, kContinue.size());
  }
  return text;
}

void Check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "connection core: %s\n", what);
    std::abort();
  }
}

// Runs one call into the core with its allocations counted towards the failure. A bad_alloc that
// escapes it ends the fuzzer: the core must turn it into the end of the connection.
template <typename Call>
auto InCore(Call call) {
  struct Scope {
    Scope() { in_core = true; }
    ~Scope() { in_core = false; }
  } scope;
  return call();
}

// One connection from Start to Release. `random` null: the reference, whole and at once.
struct Run {
  std::string sent;
  bool closed_by_core = false;
};

Run Serve(kv::http::ReactorResources& resources, std::string_view input, Generator* random) {
  FuzzCore core;
  Run run;
  InCore([&] { core.Start(resources); });
  size_t at = 0;
  bool ended = false;
  for (int step = 0; step < 100000; ++step) {
    ConnectionCore::Wishes wishes = core.wishes();
    Check(!(wishes.close_now && wishes.output), "output wished after the close");
    Check(core.Output().size() <= BufferPool::kBlockSize + kLargestAnswer, "output unbounded");
    if (wishes.close_now) {
      run.closed_by_core = true;
      break;
    }
    const size_t choice = random == nullptr ? 0 : random->Below(8);
    if (wishes.output && (choice < 3 || at == input.size())) {
      std::string_view out = core.Output();
      const size_t size = random == nullptr ? out.size() : 1 + random->Below(out.size());
      run.sent.append(out.substr(0, size));
      InCore([&] { core.OnSent(size); });
      if (!core.wishes().output && wishes.after_output == ConnectionCore::After::kClose) {
        run.closed_by_core = true;  // the closing answer is out: the backend closes
        break;
      }
      continue;
    }
    if (choice == 3) {
      InCore([&] { core.Settle(); });
      continue;
    }
    if (at < input.size() && (wishes.input || wishes.lingering)) {
      const size_t left = input.size() - at;
      const size_t size = random == nullptr ? left : 1 + random->Below(left);
      core.bytes_left = at + size < input.size();
      if (random != nullptr && choice == 4 && !wishes.lingering) {
        std::span<char> room = InCore([&] { return core.InputRoom(); });
        if (room.empty()) continue;
        const size_t fit = size < room.size() ? size : room.size();
        input.copy(room.data(), fit, at);
        InCore([&] { core.OnReceived(fit); });
        at += fit;
      } else {
        const size_t taken = InCore([&] { return core.Consume(input.substr(at, size)); });
        Check(taken <= size, "took more than it was given");
        at += taken;
      }
      continue;
    }
    if (at == input.size() && !ended) {
      core.bytes_left = false;
      InCore([&] { core.OnEndOfStream(); });
      ended = true;
      continue;
    }
    if (!wishes.output) break;  // waiting for nothing the client will send: the client leaves
  }
  InCore([&] { core.Release(); });
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  kv::http::Router router;
  Routes(router);
  kv::http::EngineNotices notices;
  kv::http::ReactorResources resources(router, notices);
  resources.BeginTurn();  // one Date text for both runs
  // The exchange's strings keep their capacity from answer to answer; grown up front, they
  // allocate nothing during the runs, so every allocation left at the end is the core's.
  resources.exchange().response.body().reserve(65536);
  resources.exchange().routing_scratch.reserve(65536);
  resources.pool().ReleaseSpare(0);
  resources.progress().ReleaseSpare(0);
  const long arrays_before = live_arrays;
  const int progress_before = live_progress_count;

  repeatable = false;
  const std::string reference = WithoutContinue(Serve(resources, input, nullptr).sent);

  repeatable = true;
  Generator random(input);
  fail_countdown = random.Below(4) == 0 ? static_cast<long>(random.Below(24)) : -1;
  failure_fired = false;
  const std::string sent = WithoutContinue(Serve(resources, input, &random).sent);
  fail_countdown = -1;

  if (!failure_fired) {
    Check(sent == reference, "answers differ from the reference");
  } else {
    // A prefix of the reference's answers, then at most the fixed 503 (with its own Date line).
    static constexpr std::string_view k503 = "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n";
    static constexpr std::string_view kOutOfMemory = "because the server is out of memory\n";
    std::string_view before = sent;
    const size_t refused = before.rfind(k503);
    if (refused != std::string_view::npos && before.ends_with(kOutOfMemory)) {
      before = before.substr(0, refused);
    }
    Check(std::string_view(reference).substr(0, before.size()) == before,
          "answers after a failed allocation are not a prefix of the reference");
  }

  resources.pool().ReleaseSpare(0);
  resources.progress().ReleaseSpare(0);
  Check(live_arrays == arrays_before, "a block was not given back");
  Check(live_progress_count == progress_before, "a request progress was not given back");
  return 0;
}
