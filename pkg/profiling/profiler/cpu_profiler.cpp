#include "pkg/profiling/profiler/cpu_profiler.h"

#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/thread_name.h"
#include "pkg/base/trace_events.h"
#include "pkg/profiling/format/profile_builder.h"
#include "pkg/profiling/profiler/process_code.h"
#include "pkg/profiling/profiler/stack_walk.h"
#include "pkg/profiling/profiler/thread_stacks.h"

namespace kv::profiling {
namespace {

constexpr int kSlotCount = 4096;
constexpr auto kRescanPeriod = std::chrono::milliseconds(50);

enum SlotState : int { kFree = 0, kWriting = 1, kReady = 2 };

struct SampleSlot {
  std::atomic<int> state{kFree};
  pid_t tid = 0;              // the thread the sample interrupted
  char thread_name[16] = {};  // its name at that moment: it may be gone by the drain
  int depth = 0;
  int64_t weight = 0;  // periods of CPU time the sample stands for
  uintptr_t stack[kMaxStackDepth];
};

SampleSlot g_slots[kSlotCount];
std::atomic<uint32_t> g_next_slot{0};
std::atomic<bool> g_sampling{false};
std::atomic<int64_t> g_dropped{0};

// How many periods one timer signal stands for. When the thread could not take the signal
// before its timer expired again (it ran in the kernel, or had the signal blocked), the kernel
// sends one signal and counts the further expiries as overruns; those periods were spent in
// the same place. Another sender's SIGPROF carries no overrun count.
int64_t PeriodsOf(const siginfo_t* info) {
  if (info == nullptr || info->si_code != SI_TIMER || info->si_overrun <= 0) return 1;
  return 1 + static_cast<int64_t>(info->si_overrun);
}

void OnProfSignal(int, siginfo_t* info, void* ucontext) {
  if (!g_sampling.load(std::memory_order_acquire)) return;  // stray signal after disarming
  const int saved_errno = errno;
  const int64_t weight = PeriodsOf(info);
  const uint32_t start = g_next_slot.fetch_add(1, std::memory_order_relaxed);
  for (uint32_t probe = 0; probe < 8; ++probe) {
    SampleSlot& slot = g_slots[(start + probe) % kSlotCount];
    int expected = kFree;
    if (!slot.state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) continue;
    slot.tid = static_cast<pid_t>(syscall(SYS_gettid));
    prctl(PR_GET_NAME, slot.thread_name);
    slot.depth = CaptureSignalStack(ucontext, slot.stack, kMaxStackDepth);
    slot.weight = weight;
    slot.state.store(kReady, std::memory_order_release);
    errno = saved_errno;
    return;
  }
  g_dropped.fetch_add(weight, std::memory_order_relaxed);
  errno = saved_errno;
}

// The kernel's encoding of another thread's CPU-time clock (what pthread_getcpuclockid yields,
// but reachable from a thread id): per-thread, scheduler time.
clockid_t ThreadCpuClock(pid_t tid) {
  return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 4 | 2);
}

// One running profile: the sampler thread, the armed timers and the stacks counted so far.
class Session {
 public:
  Session() : start_wall_(WallNanos()), start_trace_(trace::NowNanos()) {
    ArmNewThreads();
    thread_ = std::thread([this] {
      NameCurrentThread("cpu-profiler");
      Run();
    });
  }
  ~Session() { Finish(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Profile Finish() {
    {
      std::lock_guard lock(mutex_);
      if (finished_) return {};
      finished_ = true;
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    g_sampling.store(false, std::memory_order_release);
    for (auto& [tid, timer] : timers_) timer_delete(timer);
    timers_.clear();
    Drain();
    return Build();
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      wake_.wait_for(lock, kRescanPeriod, [this] { return stop_; });
      if (stop_) break;
      lock.unlock();
      // Out of memory, this round's new threads and samples wait for the next one.
      try {
        ArmNewThreads();
        Drain();
      } catch (const std::bad_alloc&) {
      }
      lock.lock();
    }
  }

  void ArmNewThreads() {
    RefreshCodeRanges();  // libraries loaded since are then recognised as code
    // Without a list (descriptors short) the armed timers stay as they are: an empty list would
    // disarm every thread.
    const Result<std::vector<pid_t>> listed = ListThreads();
    if (!listed.ok()) return;
    const std::vector<pid_t>& tids = *listed;
    std::lock_guard lock(timers_mutex_);
    // Threads that ended take their timers with them only once deleted.
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (!std::binary_search(tids.begin(), tids.end(), it->first)) {
        timer_delete(it->second);
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
    for (pid_t tid : tids) {
      if (timers_.contains(tid)) continue;
      sigevent event{};
      event.sigev_notify = SIGEV_THREAD_ID;
      event.sigev_signo = SIGPROF;
      event._sigev_un._tid = tid;
      timer_t timer{};
      if (timer_create(ThreadCpuClock(tid), &event, &timer) != 0) continue;  // thread gone
      itimerspec period{};
      period.it_interval.tv_nsec = kCpuPeriodNanos;
      // The first expiry at a random point of the first period: a thread that runs for c
      // nanoseconds then expects exactly c / period samples, where a full first period would
      // lose the part of a period it runs past its last expiry (half a period per thread).
      period.it_value.tv_nsec = 1 + static_cast<long>(phase_() % kCpuPeriodNanos);
      if (timer_settime(timer, 0, &period, nullptr) != 0) {
        timer_delete(timer);
        continue;
      }
      timers_.emplace(tid, timer);
    }
  }

  void Drain() {
    for (SampleSlot& slot : g_slots) {
      if (slot.state.load(std::memory_order_acquire) != kReady) continue;
      std::vector<uintptr_t> stack(slot.stack, slot.stack + slot.depth);
      const pid_t tid = slot.tid;
      const int64_t weight = slot.weight;
      // The name the thread had when last sampled: one that ends before the profile does
      // (the sampler itself, at the last drain) keeps it.
      thread_names_[tid].assign(slot.thread_name, strnlen(slot.thread_name, sizeof slot.thread_name));
      slot.state.store(kFree, std::memory_order_release);
      counts_[{tid, std::move(stack)}] += weight;
    }
  }

  Profile Build() {
    ProfileBuilder builder({{"samples", "count"}, {"cpu", "nanoseconds"}}, {"cpu", "nanoseconds"},
                           kCpuPeriodNanos, ProcessCode());
    // Threads still running are labelled with their names of now (a thread may name itself
    // after its first samples), so that a profile can be narrowed to one thread by name.
    for (auto& [tid, name] : thread_names_) {
      if (std::string now = ThreadName(tid); !now.empty()) name = std::move(now);
    }
    for (const auto& [key, count] : counts_) {
      const auto& [tid, stack] = key;
      builder.Add(stack, {count, count * kCpuPeriodNanos},
                  {Label{"thread", thread_names_[tid], 0, ""}, Label{"tid", "", tid, ""}});
    }
    // Samples that found no free slot still stand for CPU time: they stay in the totals, under
    // a location that says what became of them.
    const int64_t dropped = g_dropped.load(std::memory_order_relaxed);
    if (dropped > 0) {
      builder.AddUnknownStack("[samples dropped: the sample buffer was full]",
                              {dropped, dropped * kCpuPeriodNanos});
    }
    Profile profile = builder.Build();
    if (dropped > 0) {
      profile.comments.push_back(
          std::to_string(dropped) +
          " samples dropped (the sample buffer was full); counted without their stacks");
    }
    profile.time_nanos = start_wall_;
    profile.duration_nanos = WallNanos() - start_wall_;
    trace::Complete("cpu profile", start_trace_, "profiler");
    return profile;
  }

  const int64_t start_wall_;
  const int64_t start_trace_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool finished_ = false;
  std::thread thread_;
  std::mutex timers_mutex_;
  std::map<pid_t, timer_t> timers_;
  std::minstd_rand phase_{static_cast<std::minstd_rand::result_type>(start_wall_)};
  // Touched only by the sampler, then Finish.
  std::map<std::pair<pid_t, std::vector<uintptr_t>>, int64_t> counts_;
  std::map<pid_t, std::string> thread_names_;
};

std::mutex g_session_mutex;
// Guarded by g_session_mutex. A plain pointer: a profile still running at exit is left to the
// operating system rather than stopped by a static destructor.
Session* g_session = nullptr;

}  // namespace

void InstallCpuSignalHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    InitStackWalk();
    struct sigaction action {};
    action.sa_sigaction = OnProfSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    // The two samplers' handlers both unwind; neither may interrupt the other.
    sigaddset(&action.sa_mask, ThreadStackSignal());
    sigaction(SIGPROF, &action, nullptr);
  });
}

Error StartCpuSampling() {
  std::lock_guard lock(g_session_mutex);
  if (g_session != nullptr) return Error::Failure(ErrorKind::kBusy, "cpu profiling already in use");
  InstallCpuSignalHandler();
  for (SampleSlot& slot : g_slots) slot.state.store(kFree, std::memory_order_relaxed);
  g_dropped.store(0, std::memory_order_relaxed);
  g_sampling.store(true, std::memory_order_release);
  g_session = new Session();
  return Error();
}

Profile StopCpuSampling() {
  // Held throughout, so that a new profile cannot start while this one's slots are drained.
  std::lock_guard lock(g_session_mutex);
  if (g_session == nullptr) {
    return ProfileBuilder({{"samples", "count"}, {"cpu", "nanoseconds"}}, {"cpu", "nanoseconds"},
                          kCpuPeriodNanos, ProcessCode())
        .Build();
  }
  Profile profile = g_session->Finish();
  delete g_session;
  g_session = nullptr;
  return profile;
}

int64_t CpuSamplesDropped() { return g_dropped.load(std::memory_order_relaxed); }

}  // namespace kv::profiling
