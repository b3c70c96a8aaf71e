/*
 * Sets up an io_uring ring, queues operations on it and lends the kernel a group of receive
 * buffers. The Prep methods only fill submission entries, each tagged with the caller's token,
 * which comes back in the completion; the kernel normally sees them at the next submitting call,
 * or earlier when Sqe has to make room. Buffers follow a similar two-step path: Give writes
 * descriptors past the tail of the shared buffer ring, and Publish moves the tail so that the
 * kernel can use them. A ProvidedBuffers keeps a raw pointer to its ring and unregisters through
 * it, so it must be destroyed first.
 */
#include "pkg/http/engine/uring/uring_ring.h"

#include <errno.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <cstring>
#include <new>

namespace kv::http {
namespace {

// Each setup the kernel may refuse with EINVAL (too old for the flag), tried in order of speed.
struct TaskRunningChoice {
  unsigned flags;
  UringTaskRunning granted;
};
// DEFER_TASKRUN, which the kernel accepts only together with SINGLE_ISSUER, leaves completion work
// until the issuing thread enters the kernel for events. The last entry asks for no flags, so it
// must stay last as the fallback.
constexpr TaskRunningChoice kTaskRunningChoices[] = {
    {IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN, UringTaskRunning::kDeferred},
    {IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG, UringTaskRunning::kCooperative},
    {0, UringTaskRunning::kPlain},
};

// Turns MAP_FAILED into null, so that callers and the destructor need test for only one failure
// value.
void* MapAnonymous(size_t bytes) {
  void* at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return at == MAP_FAILED ? nullptr : at;
}

}  // namespace

Result<std::unique_ptr<UringRing>> UringRing::Create(const Options& options, int* setup_errno) {
  std::unique_ptr<UringRing> ring(new (std::nothrow) UringRing());
  if (ring == nullptr) return ErrnoError("io_uring_setup", ENOMEM);
  int error = -EINVAL;
  for (const TaskRunningChoice& choice : kTaskRunningChoices) {
    // Without defer_taskrun the cooperative setup is the first one tried.
    if (!options.defer_taskrun && (choice.flags & IORING_SETUP_DEFER_TASKRUN)) continue;
    // Fresh for each attempt, because the setup call also writes its results into this struct.
    io_uring_params params{};
    // SUBMIT_ALL: one failing operation does not hold back the others queued with it.
    params.flags = choice.flags | IORING_SETUP_SUBMIT_ALL;
    if (options.cq_entries != 0) {
      params.flags |= IORING_SETUP_CQSIZE;
      params.cq_entries = options.cq_entries;
    }
    error = io_uring_queue_init_params(options.entries, &ring->ring_, &params);
    if (error == 0) {
      ring->task_running_ = choice.granted;
      if (setup_errno != nullptr) *setup_errno = 0;
      return ring;
    }
    if (error != -EINVAL) break;  // EPERM, ENOSYS, ENOMEM: no other flag helps
  }
  if (setup_errno != nullptr) *setup_errno = -error;
  return ErrnoError("io_uring_setup", -error);
}

// Tries the whole path once on a tiny ring: setup, registration of two 64-byte buffers, then a
// no-op submitted and reaped. A kernel or sandbox that refuses one of these steps is found here,
// with the failing call named in the error.
Error UringRing::Probe() {
  Result<std::unique_ptr<UringRing>> ring = Create({.entries = 4, .cq_entries = 8});
  if (!ring.ok()) return ring.error();
  Result<std::unique_ptr<ProvidedBuffers>> buffers = ProvidedBuffers::Create(**ring, 0, 2, 64);
  if (!buffers.ok()) return buffers.error();  // before the ring goes: it is registered there
  io_uring_sqe* sqe = (*ring)->Sqe();
  io_uring_prep_nop(sqe);
  io_uring_sqe_set_data64(sqe, 0);
  if (int result = io_uring_submit_and_wait((*ring)->raw(), 1); result < 0) {
    return ErrnoError("io_uring_enter", -result);
  }
  io_uring_cqe* cqe = nullptr;
  if (int result = io_uring_peek_cqe((*ring)->raw(), &cqe); result < 0) {
    return ErrnoError("io_uring_enter", -result);
  }
  // Copied out first: once the entry is marked seen, the kernel may reuse its slot.
  const int res = cqe->res;
  io_uring_cqe_seen((*ring)->raw(), cqe);
  return res < 0 ? ErrnoError("io_uring_enter", -res) : Error();
}

UringRing::~UringRing() { io_uring_queue_exit(&ring_); }

// Does not return null: when the submission queue is full, what is queued is submitted early to
// make room. A Prep call can therefore enter the kernel before the turn's own submission.
io_uring_sqe* UringRing::Sqe() {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
  while (sqe == nullptr) {
    io_uring_submit(&ring_);
    NoteSubmitted();
    sqe = io_uring_get_sqe(&ring_);
  }
  return sqe;
}

// A negative timeout waits without limit for one completion. A timeout, a signal or a busy kernel
// also gives 0, so 0 does not promise that a completion is there.
int UringRing::SubmitAndWait(int timeout_ms) {
  int result;
  if (timeout_ms < 0) {
    result = io_uring_submit_and_wait(&ring_, 1);
  } else {
    __kernel_timespec timeout{};
    timeout.tv_sec = timeout_ms / 1000;
    // 1500 ms becomes 1 s and 500000000 ns; the remainder keeps tv_nsec below one second.
    timeout.tv_nsec = static_cast<long long>(timeout_ms % 1000) * 1000000;
    io_uring_cqe* unused = nullptr;
    result = io_uring_submit_and_wait_timeout(&ring_, &unused, 1, &timeout, nullptr);
  }
  NoteSubmitted();
  if (result == -ETIME || result == -EINTR || result == -EAGAIN || result == -EBUSY) return 0;
  return result < 0 ? result : 0;
}

int UringRing::Submit() {
  int result = io_uring_submit(&ring_);
  NoteSubmitted();
  return result < 0 && result != -EAGAIN && result != -EBUSY ? result : 0;
}

// Unlike Submit, this also enters the kernel for events without waiting, which a ring with
// deferred task running needs before its finished work shows up as completions.
int UringRing::SubmitAndGetEvents() {
  int result = io_uring_submit_and_get_events(&ring_);
  NoteSubmitted();
  return result < 0 && result != -EAGAIN && result != -EBUSY && result != -EINTR ? result : 0;
}

// One entry yields a completion per accepted socket, all with the same token. The socket flags
// apply to each accepted socket, and no peer address is collected.
void UringRing::PrepMultishotAccept(int listen_fd, uint64_t token) {
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_multishot_accept(sqe, listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  io_uring_sqe_set_data64(sqe, token);
}

void UringRing::PrepAccept(int listen_fd, uint64_t token) {
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_accept(sqe, listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  io_uring_sqe_set_data64(sqe, token);
}

void UringRing::PrepReceive(int fd, uint16_t group, bool multishot, uint64_t token) {
  io_uring_sqe* sqe = Sqe();
  if (multishot) {
    io_uring_prep_recv_multishot(sqe, fd, nullptr, 0, 0);
  } else {
    io_uring_prep_recv(sqe, fd, nullptr, 0, 0);
  }
  // Set after the prep call, which resets the entry's flags. The null address and zero length
  // above leave both the buffer and its size to the chosen group.
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = group;
  io_uring_sqe_set_data64(sqe, token);
}

// The bytes are not copied here, so they must stay valid and unchanged until the send completes.
// MSG_NOSIGNAL turns a closed peer into an EPIPE result instead of a SIGPIPE.
void UringRing::PrepSend(int fd, std::string_view bytes, uint64_t token) {
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_send(sqe, fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  io_uring_sqe_set_data64(sqe, token);
}

// MSG_WAITALL: the kernel finishes a short send itself, so the end of stream never follows half
// an answer. MSG_MORE: the answer waits in the socket for the shutdown or close, which sends it
// with the end of stream in one segment; an answer sent alone reaches a quick client first, which
// then closes before us and keeps a TIME_WAIT for every connection (its later connects search
// the ports past them, and a connection per request ran at a third of the rate).
constexpr int kClosingSendFlags = MSG_NOSIGNAL | MSG_WAITALL | MSG_MORE;

void UringRing::PrepClosingSend(int fd, std::string_view bytes, uint64_t token) {
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_send(sqe, fd, bytes.data(), bytes.size(), kClosingSendFlags);
  io_uring_sqe_set_data64(sqe, token);
}

// Send and close complete separately, each under its own token. If the send fails, the close
// completes with ECANCELED and the descriptor is still open, so the caller still has to close it.
void UringRing::PrepSendThenClose(int fd, std::string_view bytes, uint64_t send_token, uint64_t close_token) {
  io_uring_sqe* send = Sqe();
  io_uring_prep_send(send, fd, bytes.data(), bytes.size(), kClosingSendFlags);
  io_uring_sqe_set_data64(send, send_token);
  // A failed send breaks the link. The close runs only after the rest of the turn's submissions.
  send->flags |= IOSQE_IO_LINK;
  PrepClose(fd, close_token);
}

void UringRing::PrepClose(int fd, uint64_t token) {
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_close(sqe, fd);
  io_uring_sqe_set_data64(sqe, token);
}

// Matches operations by their token; `all` cancels every match rather than the first one found.
// The cancelled operation still posts its own completion, apart from the one for this request.
void UringRing::PrepCancel(uint64_t target, uint64_t token, bool all) {
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_cancel64(sqe, target, all ? IORING_ASYNC_CANCEL_ALL : 0);
  io_uring_sqe_set_data64(sqe, token);
}

Result<std::unique_ptr<ProvidedBuffers>> ProvidedBuffers::Create(UringRing& ring, uint16_t group,
                                                                 unsigned count, unsigned size) {
  // A power of two shares no bit with the number below it: 8 & 7 is 0 and passes, 6 & 5 is 4 and
  // is refused. The ring index is masked with count - 1, which relies on this.
  if (count == 0 || count > 32768 || (count & (count - 1)) != 0 || size == 0) {
    return Error::Failure("provided buffers: the count must be a power of two up to 32768");
  }
  std::unique_ptr<ProvidedBuffers> buffers(new (std::nothrow) ProvidedBuffers());
  if (buffers == nullptr) return ErrnoError("provided buffers", ENOMEM);
  buffers->ring_ = ring.raw();
  buffers->group_ = group;
  buffers->count_ = count;
  buffers->size_ = size;
  // The ring of descriptors must be page-aligned: a mapping of its own.
  buffers->ring_bytes_ = count * sizeof(io_uring_buf);
  buffers->buf_ring_ = static_cast<io_uring_buf_ring*>(MapAnonymous(buffers->ring_bytes_));
  buffers->memory_bytes_ = static_cast<size_t>(count) * size;
  buffers->memory_ = static_cast<char*>(MapAnonymous(buffers->memory_bytes_));
  if (buffers->buf_ring_ == nullptr || buffers->memory_ == nullptr) {
    // Whichever mapping did succeed is released by the destructor as `buffers` goes out of scope.
    return ErrnoError("provided buffers: mmap", ENOMEM);
  }
  io_uring_buf_ring_init(buffers->buf_ring_);
  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<uintptr_t>(buffers->buf_ring_);
  reg.ring_entries = count;
  reg.bgid = group;
  if (int error = io_uring_register_buf_ring(ring.raw(), &reg, 0); error < 0) {
    return ErrnoError("io_uring_register_buf_ring", -error);
  }
  // Set only once the kernel has accepted the ring, so that the destructor does not unregister a
  // group that was never registered.
  buffers->registered_ = true;
  for (unsigned i = 0; i < count; ++i) {
    io_uring_buf_ring_add(buffers->buf_ring_, buffers->At(static_cast<uint16_t>(i)), size,
                          static_cast<unsigned short>(i), io_uring_buf_ring_mask(count), static_cast<int>(i));
  }
  io_uring_buf_ring_advance(buffers->buf_ring_, static_cast<int>(count));
  return buffers;
}

// Unregistering comes first, so that the kernel no longer uses the descriptors when their memory
// is unmapped.
ProvidedBuffers::~ProvidedBuffers() {
  if (registered_) io_uring_unregister_buf_ring(ring_, group_);
  if (buf_ring_ != nullptr) munmap(buf_ring_, ring_bytes_);
  if (memory_ != nullptr) munmap(memory_, memory_bytes_);
}

// pending_ is the offset past the published tail: three calls in a row fill offsets 0, 1 and 2,
// and Publish then advances by 3. Each delivered buffer must be given back just once, or its
// descriptor would be in the ring twice.
void ProvidedBuffers::Give(uint16_t id) {
  io_uring_buf_ring_add(buf_ring_, At(id), size_, id, io_uring_buf_ring_mask(count_),
                        static_cast<int>(pending_));
  ++pending_;
}

void ProvidedBuffers::DiscardContents() {
  // MADV_DONTNEED drops the pages but keeps the mapping, and later reads find zeros. With a buffer
  // still out, its unread bytes would be lost; one given but not yet published still counts as
  // out.
  if (out_ == 0) madvise(memory_, memory_bytes_, MADV_DONTNEED);
}

void ProvidedBuffers::Publish() {
  if (pending_ == 0) return;
  io_uring_buf_ring_advance(buf_ring_, static_cast<int>(pending_));
  out_ -= pending_;
  pending_ = 0;
}

}  // namespace kv::http
