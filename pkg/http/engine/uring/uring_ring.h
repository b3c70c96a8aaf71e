// UringRing: one io_uring instance, owned by the thread that set it up, and ProvidedBuffers: the
// ring of fixed receive buffers that the kernel picks from when a receive completes.
//
// The ring is set up with the features that measured faster on loopback HTTP, each dropped again
// when the kernel refuses it: a single issuer with deferred task running (completions are
// produced only while this thread waits, on this thread), else cooperative task running, else
// none. Submissions queue up in user space and go to the kernel together with the next wait: one
// io_uring_enter per loop turn, whatever the number of operations prepared meanwhile.
//
// Receives draw their memory from a ProvidedBuffers ring, so a connection that waits holds no
// buffer: the kernel takes one only when bytes arrive, and the owner hands it back as soon as it
// has consumed them. When every buffer is out the receive completes with -ENOBUFS (a multishot
// one ends then) and is armed again once buffers are back.
//
// Threads: the setting-up thread only (a single issuer refuses submissions from any other).
// A ProvidedBuffers is registered with one ring and goes before it.
#pragma once

#include <liburing.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/result.h"

namespace kv::http {

// What the kernel granted at setup.
enum class UringTaskRunning : uint8_t { kDeferred, kCooperative, kPlain };

class UringRing {
 public:
  // Sets up a ring of `entries` submissions on the calling thread. `cq_entries` is the
  // completion queue's size (0: the kernel's default of twice `entries`). A failure carries the
  // errno of io_uring_setup in `setup_errno` as well as its text.
  struct Options {
    unsigned entries = 256;
    unsigned cq_entries = 0;
    bool defer_taskrun = true;
  };
  static Result<std::unique_ptr<UringRing>> Create(const Options& options, int* setup_errno = nullptr);

  // Whether this process may use io_uring as the reactors do, each call they rely on tried once:
  // a ring set up with their flags (io_uring_setup), a provided-buffer ring registered with it
  // (io_uring_register) and one operation submitted and completed (io_uring_enter). An ok Error,
  // or the first refusal, naming the call: EPERM from kernel.io_uring_disabled or a seccomp
  // filter, ENOSYS from an old kernel, EINVAL from one too old for provided-buffer rings, ...
  static Error Probe();

  ~UringRing();
  UringRing(const UringRing&) = delete;
  UringRing& operator=(const UringRing&) = delete;

  io_uring* raw() { return &ring_; }
  UringTaskRunning task_running() const { return task_running_; }

  // A free submission entry, cleared; when the queue is full, what is queued is submitted first.
  // Never null.
  io_uring_sqe* Sqe();

  // Submits what is queued and waits for at least one completion, or `timeout_ms` (negative:
  // no time-out). Returns 0 or a negative errno; a time-out, an interrupt and a busy completion
  // queue are not failures.
  int SubmitAndWait(int timeout_ms);
  // Submits what is queued without waiting.
  int Submit();
  // The number of the batch now being prepared: it grows each time the kernel has taken every
  // entry queued. An operation prepared while batch() was b has reached the kernel once batch()
  // is past b; until then the descriptor it names is only a number.
  uint64_t batch() const { return batch_; }
  // Submits what is queued and has the kernel post every completion due by now (deferred task
  // running posts them only when asked), without waiting for more.
  int SubmitAndGetEvents();

  // Calls `visit(const io_uring_cqe&)` for every completion ready now and marks them seen.
  template <typename Visit>
  unsigned ForEachCompletion(Visit visit) {
    const unsigned head = *ring_.cq.khead;
    const unsigned tail = io_uring_smp_load_acquire(ring_.cq.ktail);
    for (next_unseen_ = head; next_unseen_ != tail;) {
      const io_uring_cqe& cqe = ring_.cq.cqes[next_unseen_ & ring_.cq.ring_mask];
      ++next_unseen_;
      visit(cqe);
    }
    io_uring_cq_advance(&ring_, tail - head);
    return tail - head;
  }

  // Whether a completion not visited yet satisfies `match`: one after the completion being
  // visited, or one posted since the visit began (a submission made meanwhile may complete at
  // once, a receive among them with bytes it took from its socket). Completions the kernel could
  // not post for want of room are not looked at: `overflowed()` says whether there are any.
  template <typename Match>
  bool AnyUnseen(Match match) const {
    const unsigned tail = io_uring_smp_load_acquire(ring_.cq.ktail);
    for (unsigned at = next_unseen_; at != tail; ++at) {
      if (match(ring_.cq.cqes[at & ring_.cq.ring_mask])) return true;
    }
    return false;
  }
  // Whether completions wait in the kernel for room in the completion queue.
  bool overflowed() const { return io_uring_cq_has_overflow(&ring_); }

  // Operations, each tagged with `token` (the completion's user data).
  void PrepMultishotAccept(int listen_fd, uint64_t token);
  // One accept: its completion carries the socket (or the failure) and ends it.
  void PrepAccept(int listen_fd, uint64_t token);
  // A receive into a buffer of `group`: once, or again and again until it fails or is cancelled.
  void PrepReceive(int fd, uint16_t group, bool multishot, uint64_t token);
  // A send of `bytes`, which must stay valid until it completes; it may complete short.
  void PrepSend(int fd, std::string_view bytes, uint64_t token);
  // A send of all of a closing answer (the kernel finishes a short send itself; only a failure
  // ends it early), held back in the socket (MSG_MORE) for the shutdown or close that follows,
  // which puts the end of stream on the same segment.
  void PrepClosingSend(int fd, std::string_view bytes, uint64_t token);
  // The same with a close of `fd` linked behind it, so the socket is released as soon as the
  // answer is out. The close runs only if the whole send succeeded; otherwise it completes with
  // -ECANCELED and the descriptor is still open. A close that finds unread input resets the
  // connection and drops the answer: only for a client that sends nothing more.
  void PrepSendThenClose(int fd, std::string_view bytes, uint64_t send_token, uint64_t close_token);
  void PrepClose(int fd, uint64_t token);
  // Cancels the operation tagged `target` (with `all`, every one so tagged); its own completion
  // says how it ended.
  void PrepCancel(uint64_t target, uint64_t token, bool all = false);

 private:
  UringRing() = default;
  io_uring ring_{};
  UringTaskRunning task_running_ = UringTaskRunning::kPlain;
  void NoteSubmitted() {
    if (io_uring_sq_ready(&ring_) == 0) ++batch_;
  }

  uint64_t batch_ = 0;
  // The completion after the one ForEachCompletion visits; once it is done, the queue's head.
  unsigned next_unseen_ = 0;
};

class ProvidedBuffers {
 public:
  // `count` (a power of two, at most 32768) buffers of `size` bytes, registered with `ring` as
  // buffer group `group`, all handed to the kernel.
  static Result<std::unique_ptr<ProvidedBuffers>> Create(UringRing& ring, uint16_t group, unsigned count,
                                                         unsigned size);
  ~ProvidedBuffers();
  ProvidedBuffers(const ProvidedBuffers&) = delete;
  ProvidedBuffers& operator=(const ProvidedBuffers&) = delete;

  uint16_t group() const { return group_; }
  unsigned count() const { return count_; }
  unsigned size() const { return size_; }

  // Whether a completion carries one of these buffers (which must then be handed back).
  static bool Carries(const io_uring_cqe& cqe) { return (cqe.flags & IORING_CQE_F_BUFFER) != 0; }
  static uint16_t IdOf(const io_uring_cqe& cqe) {
    return static_cast<uint16_t>(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
  }
  // The bytes a receive completion delivered (empty for a failure or the end of stream).
  std::string_view BytesOf(const io_uring_cqe& cqe) const {
    return cqe.res > 0 ? std::string_view(At(IdOf(cqe)), static_cast<size_t>(cqe.res)) : std::string_view();
  }

  // The first `size` bytes of buffer `id`.
  std::string_view BytesOfId(uint16_t id, size_t size) const { return {At(id), size}; }

  // Hands buffer `id` back to the kernel. Buffers handed back become visible to it at the next
  // Publish (once per loop turn is enough; the receives of that turn then find them).
  void Give(uint16_t id);
  void Publish();
  // Buffers out of the kernel's hands: with the owner, or given back but not yet published.
  unsigned out() const { return out_; }
  // Marks one more buffer as taken by a completion (the owner calls it for each that carries one).
  void NoteTaken() { ++out_; }
  // Gives the buffers' pages back to the system (they come back, zeroed, as the kernel fills
  // them): after a flood every buffer has been written once and would stay resident. Only when
  // none is out and no completion that carries one waits unseen, on a ring whose kernel work runs
  // only inside this thread's io_uring_enter (deferred task running), so nothing fills a buffer
  // meanwhile.
  void DiscardContents();

 private:
  ProvidedBuffers() = default;
  char* At(uint16_t id) const { return memory_ + static_cast<size_t>(id) * size_; }

  io_uring* ring_ = nullptr;
  io_uring_buf_ring* buf_ring_ = nullptr;
  size_t ring_bytes_ = 0;
  char* memory_ = nullptr;
  size_t memory_bytes_ = 0;
  uint16_t group_ = 0;
  unsigned count_ = 0;
  unsigned size_ = 0;
  unsigned pending_ = 0;  // given back since the last Publish
  unsigned out_ = 0;
  bool registered_ = false;
};

}  // namespace kv::http
