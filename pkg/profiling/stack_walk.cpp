#include "pkg/profiling/stack_walk.h"

#include <fcntl.h>
#include <ucontext.h>
#include <unistd.h>

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <algorithm>
#include <atomic>

namespace kv::profiling {
namespace {

std::atomic<int> g_mem_fd{-1};

// A frame larger than this is taken as the sign of a garbage frame pointer.
constexpr uintptr_t kMaxFrameSize = uintptr_t{1} << 20;

// libunwind sets up its caches on first use; do that in ordinary code.
void WarmUnwinder() {
  unw_context_t context;
  unw_getcontext(&context);
  unw_cursor_t cursor;
  if (unw_init_local(&cursor, &context) != 0) return;
  for (int n = 0; n < 8 && unw_step(&cursor) > 0; ++n) {
  }
}

}  // namespace

void InitStackWalk() {
  if (g_mem_fd.load(std::memory_order_acquire) >= 0) return;
  WarmUnwinder();
  const int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  int expected = -1;
  if (!g_mem_fd.compare_exchange_strong(expected, fd, std::memory_order_acq_rel)) ::close(fd);
}

bool SafeRead(uintptr_t address, void* out, size_t size) {
  const int fd = g_mem_fd.load(std::memory_order_acquire);
  if (fd < 0 || address == 0) return false;
  // Offsets above 2^63 do not fit off_t; no user-space address lives there.
  if (address > static_cast<uintptr_t>(INT64_MAX) - size) return false;
  const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(address));
  return n == static_cast<ssize_t>(size);
}

int WalkFrames(uintptr_t frame, uintptr_t* out, int max) {
  int depth = 0;
  while (depth < max && frame != 0 && frame % sizeof(uintptr_t) == 0) {
    // A frame record is {saved frame pointer, return address} on x86-64 and AArch64 alike.
    uintptr_t record[2];
    if (!SafeRead(frame, record, sizeof record)) break;
    const uintptr_t next = record[0];
    const uintptr_t ret = record[1];
    if (ret < 4096) break;
    out[depth++] = ret - 1;
    // Stacks grow down: each caller's record sits above its callee's.
    if (next <= frame || next - frame > kMaxFrameSize) break;
    frame = next;
  }
  return depth;
}

__attribute__((noinline)) int CaptureStack(uintptr_t* out, int max) {
  return WalkFrames(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), out, max);
}

int CaptureStackAbove(uintptr_t frame, uintptr_t* out, int max) {
  if (max <= 0 || frame == 0) return 0;
  // The record is the live frame of a caller on this very thread, so it can be read directly.
  // Its return address marks where the wanted part of the unwound stack begins.
  const uintptr_t first = reinterpret_cast<const uintptr_t*>(frame)[1];
  constexpr int kExtra = 16;
  void* unwound[kMaxStackDepth + kExtra];
  const int n = unw_backtrace(unwound, std::min(max, kMaxStackDepth) + kExtra);
  for (int i = 0; i < n; ++i) {
    if (reinterpret_cast<uintptr_t>(unwound[i]) != first) continue;
    int depth = 0;
    for (int k = i; k < n && depth < max; ++k) out[depth++] = reinterpret_cast<uintptr_t>(unwound[k]) - 1;
    return depth;
  }
  return WalkFrames(frame, out, max);
}

int CaptureSignalStack(const void* ucontext, uintptr_t* out, int max) {
  if (max <= 0 || ucontext == nullptr) return 0;
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
#if defined(__x86_64__)
  const auto pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  const auto fp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
#elif defined(__aarch64__)
  const auto pc = static_cast<uintptr_t>(uc->uc_mcontext.pc);
  const auto fp = static_cast<uintptr_t>(uc->uc_mcontext.regs[29]);
#else
  const uintptr_t pc = 0;
  const uintptr_t fp = 0;
#endif
  if (pc == 0) return 0;
  out[0] = pc;
  return 1 + WalkFrames(fp, out + 1, max - 1);
}


int UnwindSignalStack(void* ucontext, uintptr_t* out, int max) {
  if (max <= 0 || ucontext == nullptr) return 0;
  int depth = 0;
  unw_cursor_t cursor;
  // On this platform a signal's ucontext_t is what libunwind takes as its context.
  if (unw_init_local2(&cursor, static_cast<unw_context_t*>(ucontext), UNW_INIT_SIGNAL_FRAME) == 0) {
    do {
      unw_word_t ip = 0;
      if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
      // Only the interrupted PC is exact; the others are return addresses.
      out[depth] = depth == 0 ? ip : ip - 1;
      ++depth;
    } while (depth < max && unw_step(&cursor) > 0);
  }
  if (depth <= 1) depth = CaptureSignalStack(ucontext, out, max);
  return depth;
}

}  // namespace kv::profiling
