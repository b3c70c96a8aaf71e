// The io_uring reference responder: the same canned answers as the epoll floor, moved with one
// ring per thread. Multishot accept (into the ring's direct descriptor table unless
// --plain-files), a one-shot first receive and then a multishot receive into a ring of 2 KiB
// provided buffers, each buffer handed back as soon as its bytes are scanned, so an idle
// connection holds none. Sends are prepared while completions are read and go out together with
// the next wait: one io_uring_enter per loop turn for every connection of the thread. An answer
// that closes goes out linked to its close, so the socket is released at once. Each ring accepts
// from a listener of its own on the shared port (SO_REUSEPORT).
#include <errno.h>
#include <liburing.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/responders/responder.h"
#include "pkg/base/unique_fd.h"

namespace kv::bench {
namespace {

constexpr unsigned kSqEntries = 4096;
constexpr unsigned kCqEntries = 65536;
constexpr unsigned kBufferCount = 1024;  // a power of two, as the buffer ring wants
constexpr unsigned kBufferSize = 2048;
constexpr uint16_t kBufferGroup = 0;
constexpr size_t kMostDirectFiles = 65536;

enum Op : uint64_t { kAccept = 1, kRecv, kSend, kClose, kCancel };
uint64_t Token(Op op, uint32_t slot) { return (static_cast<uint64_t>(op) << 32) | slot; }

enum class State : uint8_t { kFree = 0, kOpen, kClosing };

// All-zero bytes are a free slot: the table is anonymous memory, touched only where used.
struct Connection {
  RequestScanner scanner;
  uint32_t owed;   // answers not yet sent, the in-flight slice included
  uint32_t sent;   // bytes of the in-flight slice already sent (short sends)
  uint32_t slice;  // answers in the in-flight slice
  State state;
  bool recv_armed;  // a receive is outstanding and will still post a completion
  bool send_inflight;
  bool close_after;  // the last owed answer closes the connection
  bool close_submitted;
};

// Anonymous mapping owned for the life of the thread.
class Mapping {
 public:
  explicit Mapping(size_t size) : size_(size) {
    void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data_ = at == MAP_FAILED ? nullptr : static_cast<char*>(at);
  }
  ~Mapping() {
    if (data_) munmap(data_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  char* data() const { return data_; }

 private:
  char* data_ = nullptr;
  size_t size_;
};

struct RingSetup {
  const char* taskrun = "none";
  bool direct_files = false;
  bool registered_ring_fd = false;
};

class UringServer {
 public:
  UringServer(int listen_fd, const ResponderOptions& options)
      : listen_fd_(listen_fd),
        options_(options),
        buffer_ring_(kBufferCount * sizeof(io_uring_buf)),
        buffers_(static_cast<size_t>(kBufferCount) * kBufferSize),
        capacity_(TableCapacity(options.direct_files)),
        table_(capacity_ * sizeof(Connection)) {}

  ~UringServer() {
    if (ring_ready_) io_uring_queue_exit(&ring_);
  }

  // Creates the ring on the calling thread (a single issuer must be the thread that submits).
  int Setup() {
    if (!buffer_ring_.data() || !buffers_.data() || !table_.data()) return Fail("mmap", ENOMEM);
    if (int error = CreateRing(); error != 0) return Fail("io_uring_queue_init_params", -error);
    ring_ready_ = true;
    setup_.registered_ring_fd = io_uring_register_ring_fd(&ring_) == 1;
    if (options_.direct_files) {
      if (int error = io_uring_register_files_sparse(&ring_, static_cast<unsigned>(capacity_)); error < 0) {
        return Fail("io_uring_register_files_sparse", -error);
      }
      setup_.direct_files = true;
    }
    // Buffers are touched once here, so that their pages count before any connection does.
    std::memset(buffers_.data(), 0, static_cast<size_t>(kBufferCount) * kBufferSize);
    bufs_ = reinterpret_cast<io_uring_buf_ring*>(buffer_ring_.data());
    io_uring_buf_ring_init(bufs_);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<uintptr_t>(bufs_);
    reg.ring_entries = kBufferCount;
    reg.bgid = kBufferGroup;
    if (int error = io_uring_register_buf_ring(&ring_, &reg, 0); error < 0) {
      return Fail("io_uring_register_buf_ring", -error);
    }
    for (unsigned i = 0; i < kBufferCount; ++i) {
      io_uring_buf_ring_add(bufs_, buffers_.data() + static_cast<size_t>(i) * kBufferSize, kBufferSize,
                            static_cast<unsigned short>(i), io_uring_buf_ring_mask(kBufferCount),
                            static_cast<int>(i));
    }
    io_uring_buf_ring_advance(bufs_, kBufferCount);
    return 0;
  }

  const RingSetup& setup() const { return setup_; }

  int Run() {
    ArmAccept();
    for (;;) {
      int submitted = io_uring_submit_and_wait(&ring_, 1);
      if (submitted < 0 && submitted != -EINTR && submitted != -EAGAIN && submitted != -EBUSY) {
        return Fail("io_uring_submit_and_wait", -submitted);
      }
      answers_.Refresh(time(nullptr));
      unsigned head;
      unsigned seen = 0;
      io_uring_cqe* cqe;
      io_uring_for_each_cqe(&ring_, head, cqe) {
        Complete(cqe->user_data, cqe->res, cqe->flags);
        ++seen;
      }
      io_uring_cq_advance(&ring_, seen);
      RearmStarved();
    }
  }

 private:
  static size_t TableCapacity(bool direct) {
    rlimit limit{};
    size_t most = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    return direct ? std::min(most, kMostDirectFiles) : most;
  }

  static int Fail(const char* what, int error) {
    std::fprintf(stderr, "uring-responder: %s: %s\n", what, std::strerror(error));
    return 1;
  }

  // Single issuer with deferred task running (completions run only when we wait, in our thread),
  // else cooperative task running, else none; each refused setup falls back to the next.
  int CreateRing() {
    struct Choice {
      unsigned flags;
      const char* name;
    };
    const Choice choices[] = {
        {IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN, "single issuer + deferred task running"},
        {IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG, "cooperative task running"},
        {0, "none"},
    };
    int error = -EINVAL;
    for (const Choice& choice : choices) {
      if (!options_.defer_taskrun && (choice.flags & IORING_SETUP_DEFER_TASKRUN)) continue;
      io_uring_params params{};
      params.flags = choice.flags | IORING_SETUP_CQSIZE | IORING_SETUP_SUBMIT_ALL;
      params.cq_entries = kCqEntries;
      error = io_uring_queue_init_params(kSqEntries, &ring_, &params);
      if (error == 0) {
        setup_.taskrun = choice.name;
        return 0;
      }
      if (error != -EINVAL) return error;  // EPERM, ENOSYS, ENOMEM: no flag will help
    }
    return error;
  }

  Connection& At(uint32_t slot) { return reinterpret_cast<Connection*>(table_.data())[slot]; }

  io_uring_sqe* Sqe() {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    while (!sqe) {  // the submission queue is full: hand it over early
      io_uring_submit(&ring_);
      sqe = io_uring_get_sqe(&ring_);
    }
    return sqe;
  }

  // Points an operation at a connection: its direct table slot, or its descriptor.
  void Target(io_uring_sqe* sqe, uint32_t slot, Op op) {
    sqe->fd = static_cast<int>(slot);
    if (setup_.direct_files) sqe->flags |= IOSQE_FIXED_FILE;
    io_uring_sqe_set_data64(sqe, Token(op, slot));
  }

  void ArmAccept() {
    io_uring_sqe* sqe = Sqe();
    if (setup_.direct_files) {
      io_uring_prep_multishot_accept_direct(sqe, listen_fd_, nullptr, nullptr, 0);
    } else {
      io_uring_prep_multishot_accept(sqe, listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    io_uring_sqe_set_data64(sqe, Token(kAccept, 0));
  }

  void ArmRecv(uint32_t slot, bool multishot) {
    io_uring_sqe* sqe = Sqe();
    if (multishot) {
      io_uring_prep_recv_multishot(sqe, 0, nullptr, 0, 0);
    } else {
      io_uring_prep_recv(sqe, 0, nullptr, 0, 0);
    }
    Target(sqe, slot, kRecv);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = kBufferGroup;
    At(slot).recv_armed = true;
  }

  void Complete(uint64_t token, int res, unsigned flags) {
    uint32_t slot = static_cast<uint32_t>(token);
    switch (static_cast<Op>(token >> 32)) {
      case kAccept:
        return Accepted(res, flags);
      case kRecv:
        return Received(slot, res, flags);
      case kSend:
        return Sent(slot, res);
      case kClose:
        return Closed(slot, res);
      case kCancel:
        return;  // the receive's own completion says how it ended
    }
  }

  void Accepted(int res, unsigned flags) {
    if (!(flags & IORING_CQE_F_MORE)) accept_starved_ = true;  // re-armed at the end of the turn
    if (res < 0) return;                                       // a client gone, or the table full
    uint32_t slot = static_cast<uint32_t>(res);
    if (slot >= capacity_) {
      close(res);  // plain descriptors only: above the table's reach
      return;
    }
    Connection& c = At(slot);
    if (c.state != State::kFree) {
      // The kernel hands a slot out again only after the close we submitted for it completed.
      std::fprintf(stderr, "uring-responder: slot %u accepted while still in use\n", slot);
      std::abort();
    }
    c = Connection{};
    c.state = State::kOpen;
    // One-shot first: a connection that asks to close after one answer never has a multishot
    // receive to cancel.
    ArmRecv(slot, false);
  }

  void Received(uint32_t slot, int res, unsigned flags) {
    Connection& c = At(slot);
    c.recv_armed = (flags & IORING_CQE_F_MORE) != 0;
    RequestScanner::Heads heads;
    if (flags & IORING_CQE_F_BUFFER) {
      unsigned short id = static_cast<unsigned short>(flags >> IORING_CQE_BUFFER_SHIFT);
      char* bytes = buffers_.data() + static_cast<size_t>(id) * kBufferSize;
      if (res > 0 && c.state == State::kOpen)
        heads = c.scanner.Feed(std::string_view(bytes, static_cast<size_t>(res)));
      io_uring_buf_ring_add(bufs_, bytes, kBufferSize, id, io_uring_buf_ring_mask(kBufferCount), 0);
      io_uring_buf_ring_advance(bufs_, 1);
    }
    if (c.state != State::kOpen) return FinishClose(slot, c);
    if (res == -ENOBUFS) {
      starved_.push_back(slot);  // every buffer is with other connections: retry next turn
      return;
    }
    if (res <= 0) return BeginClose(slot, c);  // end of stream, or a reset
    c.owed += heads.count;
    c.close_after = c.close_after || heads.close;
    if (!c.send_inflight && c.owed > 0) StartSend(slot, c);
    if (!c.recv_armed && !c.scanner.closed() && c.state == State::kOpen) ArmRecv(slot, true);
  }

  void StartSend(uint32_t slot, Connection& c) {
    c.slice = std::min<uint32_t>(c.owed, CannedAnswers::kMaxRepeat);
    bool last = c.close_after && c.slice == c.owed;
    std::string_view bytes = answers_.Slice(c.slice, last).substr(c.sent);
    io_uring_sqe* sqe = Sqe();
    // MSG_WAITALL makes the kernel finish a short send itself, so that a linked close never
    // follows half an answer; the link breaks if the send fails. MSG_MORE holds the closing
    // answer back until the close puts the end of stream on the same segment: the linked close
    // runs only after the rest of the turn's submissions, and an answer sent alone reaches a fast
    // client first, which then closes before us and keeps the TIME_WAIT of every connection
    // (its next connects search the port range past them: a third of our rate on one CPU).
    io_uring_prep_send(sqe, 0, bytes.data(), bytes.size(),
                       MSG_NOSIGNAL | (last ? MSG_WAITALL | MSG_MORE : 0));
    Target(sqe, slot, kSend);
    c.send_inflight = true;
    if (last && !c.recv_armed) {
      sqe->flags |= IOSQE_IO_LINK;
      c.state = State::kClosing;
      SubmitClose(slot, c);
    }
  }

  void Sent(uint32_t slot, int res) {
    Connection& c = At(slot);
    c.send_inflight = false;
    if (c.close_submitted) return;  // the linked close (or its cancellation) follows
    if (c.state != State::kOpen) return FinishClose(slot, c);
    if (res < 0) return BeginClose(slot, c);
    uint32_t left =
        static_cast<uint32_t>(answers_.Slice(c.slice, c.close_after && c.slice == c.owed).size() - c.sent);
    if (static_cast<uint32_t>(res) < left) {
      c.sent += static_cast<uint32_t>(res);
      return StartSend(slot, c);
    }
    c.sent = 0;
    c.owed -= c.slice;
    if (c.owed > 0) return StartSend(slot, c);
    if (c.close_after) BeginClose(slot, c);
  }

  // Closing waits for every outstanding operation: an armed receive is cancelled first, since
  // closing a slot does not end the requests that hold its socket.
  void BeginClose(uint32_t slot, Connection& c) {
    if (c.state == State::kOpen) {
      c.state = State::kClosing;
      if (c.recv_armed) {
        io_uring_sqe* sqe = Sqe();
        io_uring_prep_cancel64(sqe, Token(kRecv, slot), 0);
        io_uring_sqe_set_data64(sqe, Token(kCancel, slot));
      }
    }
    FinishClose(slot, c);
  }

  void FinishClose(uint32_t slot, Connection& c) {
    if (!c.recv_armed && !c.send_inflight && !c.close_submitted) SubmitClose(slot, c);
  }

  void SubmitClose(uint32_t slot, Connection& c) {
    io_uring_sqe* sqe = Sqe();
    if (setup_.direct_files) {
      io_uring_prep_close_direct(sqe, slot);
    } else {
      io_uring_prep_close(sqe, static_cast<int>(slot));
    }
    io_uring_sqe_set_data64(sqe, Token(kClose, slot));
    c.close_submitted = true;
  }

  void Closed(uint32_t slot, int res) {
    Connection& c = At(slot);
    if (res == -ECANCELED) {  // its linked send failed: close on its own
      c.close_submitted = false;
      return FinishClose(slot, c);
    }
    c.state = State::kFree;
  }

  void RearmStarved() {
    if (accept_starved_) {
      accept_starved_ = false;
      ArmAccept();
    }
    for (uint32_t slot : starved_) {
      Connection& c = At(slot);
      if (c.state == State::kOpen && !c.recv_armed) ArmRecv(slot, true);
    }
    starved_.clear();
  }

  int listen_fd_;
  const ResponderOptions& options_;
  io_uring ring_{};
  bool ring_ready_ = false;
  RingSetup setup_;
  Mapping buffer_ring_;
  Mapping buffers_;
  io_uring_buf_ring* bufs_ = nullptr;
  size_t capacity_;
  Mapping table_;
  CannedAnswers answers_;
  std::vector<uint32_t> starved_;
  bool accept_starved_ = false;
};

}  // namespace
}  // namespace kv::bench

int main(int argc, char** argv) {
  using namespace kv::bench;
  ResponderOptions options;
  if (!ParseResponderOptions(argc, argv, options, true)) return 2;
  // A listener per ring: a multishot accept drains the whole backlog into its own ring, so rings
  // sharing one listener leave all connections to whichever wakes first.
  unsigned threads = ServingThreads(options);
  std::vector<kv::UniqueFd> listeners;
  for (unsigned i = 0; i < threads; ++i) {
    listeners.emplace_back(OpenLoopbackListener(options, true));
    if (!listeners.back().valid()) return 1;
  }
  if (options.describe) {
    auto server = std::make_unique<UringServer>(listeners[0].get(), options);
    if (server->Setup() != 0) return 1;
    const RingSetup& s = server->setup();
    std::printf(
        "io_uring responder: task running: %s; direct descriptors: %s; registered ring fd: %s;"
        " %u provided buffers of %u B; a listener per ring (SO_REUSEPORT)\n",
        s.taskrun, s.direct_files ? "yes" : "no", s.registered_ring_fd ? "yes" : "no", kBufferCount,
        kBufferSize);
    return 0;
  }
  return RunServingThreads(threads, [&](unsigned index) {
    auto server = std::make_unique<UringServer>(listeners[index].get(), options);
    if (int error = server->Setup(); error != 0) return error;
    return server->Run();
  });
}
