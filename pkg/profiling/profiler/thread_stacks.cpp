/*
 * Takes a snapshot of the stacks of this process's threads by having each thread walk its own. The
 * caller lists the tasks in /proc, fills one slot of a static table per thread and sends each
 * other thread a real-time signal, whose handler finds its slot by thread id and writes the frames
 * there. The caller then polls the slots until they are answered or a deadline passes, and copies
 * out what arrived. An atomic state in each slot decides who may touch its frames, while a mutex
 * admits one snapshot at a time to the shared table.
 */
#include "pkg/profiling/profiler/thread_stacks.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "pkg/profiling/profiler/stack_walk.h"

namespace kv::profiling {
namespace {

constexpr int kMaxThreads = 4096;
constexpr int kWaitMillis = 500;

// A request goes kIdle, kRequested, kWriting, kDone. Both the handler and a caller giving up must
// swap kRequested away by compare-exchange, so just one of them wins. Once a slot is kWriting it
// can't be withdrawn, and the caller waits for kDone even past the deadline.
enum SlotState : int { kIdle = 0, kRequested = 1, kWriting = 2, kDone = 3 };

// `depth` and `stack` are plain fields: the release store of kDone publishes them to the caller's
// acquire load.
struct Slot {
  std::atomic<pid_t> tid{0};
  std::atomic<int> state{kIdle};
  int depth = 0;
  uintptr_t stack[kMaxStackDepth];
};

Slot g_slots[kMaxThreads];
std::atomic<int> g_slot_count{0};
std::mutex g_snapshot_mutex;
std::once_flag g_install_once;

void OnStackSignal(int, siginfo_t*, void* ucontext) {
  // The handler may land between a failed call and the interrupted code's reading of errno, so
  // errno is put back at the end.
  const int saved_errno = errno;
  const auto self = static_cast<pid_t>(syscall(SYS_gettid));
  const int count = g_slot_count.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) {
    Slot& slot = g_slots[i];
    if (slot.tid.load(std::memory_order_relaxed) != self) continue;
    int expected = kRequested;
    if (!slot.state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) continue;
    slot.depth = CaptureSignalStack(ucontext, slot.stack, kMaxStackDepth);
    slot.state.store(kDone, std::memory_order_release);
    break;
  }
  errno = saved_errno;
}

// The calling thread's stack, walked as a signal handler walks an interrupted one: from the
// registers here (getcontext's return is this frame's PC), by the unwind tables.
__attribute__((noinline)) int CaptureOwnStack(uintptr_t* out) {
  ucontext_t here;
  if (getcontext(&here) != 0) return 0;
  return CaptureSignalStack(&here, out, kMaxStackDepth);
}

// Reads to the end of the stream, since /proc files report no useful size. A file that can't be
// opened, as when the thread has ended, gives an empty string.
std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Unaffected by changes to the wall clock; 3 s and 250000000 ns give 3250.
int64_t MonotonicMillis() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int ThreadStackSignal() { return SIGRTMIN + 5; }

void InstallThreadStackHandler() {
  std::call_once(g_install_once, [] {
    InitStackWalk();
    struct sigaction action {};
    action.sa_sigaction = OnStackSignal;
    // SA_SIGINFO supplies the ucontext that the walk starts from; SA_RESTART lets many interrupted
    // system calls resume instead of failing with EINTR.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    // The two samplers' handlers both unwind; neither may interrupt the other.
    sigaddset(&action.sa_mask, SIGPROF);
    sigaction(ThreadStackSignal(), &action, nullptr);
  });
}

Result<std::vector<pid_t>> ListThreads() {
  std::vector<pid_t> out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return ErrnoError("/proc/self/task", errno);
  while (dirent* entry = readdir(dir)) {
    // "." and ".." parse as 0 and are dropped here.
    const long tid = std::strtol(entry->d_name, nullptr, 10);
    if (tid > 0) out.push_back(static_cast<pid_t>(tid));
  }
  closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

std::string ThreadName(pid_t tid) {
  std::string name = ReadSmallFile("/proc/self/task/" + std::to_string(tid) + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

std::string ThreadState(pid_t tid) {
  // "TID (comm) S ...": the name may hold blanks and parentheses, so look after the last ')'.
  const std::string stat = ReadSmallFile("/proc/self/task/" + std::to_string(tid) + "/stat");
  const size_t close = stat.rfind(')');
  // In "12 (a) S 1" the last ')' is at index 5 and the state letter at 7.
  if (close == std::string::npos || close + 2 >= stat.size()) return "unknown";
  const char letter = stat[close + 2];
  const char* word = "unknown";
  switch (letter) {
    case 'R':
      word = "running";
      break;
    case 'S':
      word = "sleeping";
      break;
    case 'D':
      word = "disk sleep";
      break;
    case 'T':
      word = "stopped";
      break;
    case 't':
      word = "tracing stop";
      break;
    case 'Z':
      word = "zombie";
      break;
    case 'X':
      word = "dead";
      break;
    case 'I':
      word = "idle";
      break;
    default:
      break;
  }
  return std::string(1, letter) + " (" + word + ")";
}

Result<std::vector<ThreadStack>> CaptureAllThreadStacks() {
  InstallThreadStackHandler();
  // The handler's set-up runs only once, so libraries loaded since then are picked up here, in
  // ordinary code.
  RefreshCodeRanges();
  Result<std::vector<pid_t>> listed = ListThreads();
  if (!listed.ok()) return listed.error();
  std::vector<pid_t> tids = std::move(*listed);
  // The list is sorted, so the lowest thread ids are kept.
  if (tids.size() > static_cast<size_t>(kMaxThreads)) tids.resize(kMaxThreads);
  const auto self = static_cast<pid_t>(syscall(SYS_gettid));
  const pid_t pid = getpid();
  std::vector<ThreadStack> out(tids.size());
  std::vector<bool> gone(tids.size(), false);
  // Name and state as they were before the stack signal woke anyone.
  for (size_t i = 0; i < tids.size(); ++i) {
    out[i].tid = tids[i];
    out[i].name = ThreadName(tids[i]);
    out[i].state = ThreadState(tids[i]);
  }

  std::lock_guard lock(g_snapshot_mutex);
  const int n = static_cast<int>(tids.size());
  for (int i = 0; i < n; ++i) {
    g_slots[i].tid.store(tids[i], std::memory_order_relaxed);
    g_slots[i].depth = 0;
    g_slots[i].state.store(kRequested, std::memory_order_release);
  }
  // Published after the slots are filled and before any signal goes out, so that a handler seeing
  // this count also sees the requests.
  g_slot_count.store(n, std::memory_order_release);
  for (int i = 0; i < n; ++i) {
    if (tids[i] == self) {
      // This thread answers its own request directly.
      int expected = kRequested;
      if (g_slots[i].state.compare_exchange_strong(expected, kWriting)) {
        g_slots[i].depth = CaptureOwnStack(g_slots[i].stack);
        g_slots[i].state.store(kDone, std::memory_order_release);
      }
    } else if (syscall(SYS_tgkill, pid, tids[i], ThreadStackSignal()) != 0) {
      int expected = kRequested;
      g_slots[i].state.compare_exchange_strong(expected, kIdle);
      gone[i] = true;  // ended since the task list was read
    }
  }
  // One deadline serves all threads: after 500 ms, each slot still at kRequested is withdrawn
  // without further waiting.
  const int64_t deadline = MonotonicMillis() + kWaitMillis;
  for (int i = 0; i < n; ++i) {
    Slot& slot = g_slots[i];
    while (slot.state.load(std::memory_order_acquire) != kDone) {
      int expected = kRequested;
      if (MonotonicMillis() >= deadline &&
          slot.state.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel)) {
        break;  // no answer in time; a late handler now finds nothing to fill
      }
      // Reached by slots whose signal could not be sent.
      if (slot.state.load(std::memory_order_acquire) == kIdle) break;
      timespec pause{0, 200000};
      nanosleep(&pause, nullptr);
    }
    ThreadStack& t = out[i];
    if (slot.state.load(std::memory_order_acquire) == kDone) {
      t.captured = true;
      t.stack.assign(slot.stack, slot.stack + slot.depth);
    }
    slot.state.store(kIdle, std::memory_order_release);
  }
  g_slot_count.store(0, std::memory_order_release);
  // Runs backwards so that an erase leaves the indices still to be visited matching `gone`: with 1
  // and 3 gone, removing 3 first leaves 1 in place.
  for (size_t i = out.size(); i-- > 0;) {
    if (gone[i]) out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return out;
}

}  // namespace kv::profiling
