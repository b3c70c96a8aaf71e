/*
 * Sets up signals, standard descriptors and the environment for the whole process.
 * BlockStopSignals and both waits take their set from StopSet, so a signal added there is blocked
 * and waited for alike. The waits collect a pending signal without running a handler; EndBySignal
 * lifts the block for one signal and lets its default action end the process.
 */
#include "pkg/base/process_control.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

namespace kv {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForStopSignal() {
  const sigset_t set = StopSet();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) == 0) return signal;
  }
}

int WaitForStopSignalFor(std::chrono::milliseconds timeout) {
  const sigset_t set = StopSet();
  // The deadline is fixed once on the steady clock, so interrupted waits do not add up to more
  // than the timeout and a change of the system time has no effect.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    // A timeout of zero or less returns here, without looking for a signal already pending.
    if (left.count() <= 0) return 0;
    // With 1.5 s left this gives 1 second and 500000000 nanoseconds; tv_nsec has to stay below
    // 1000000000.
    timespec wait{static_cast<time_t>(left.count() / 1000000000),
                  static_cast<long>(left.count() % 1000000000)};
    const int signal = sigtimedwait(&set, nullptr, &wait);
    if (signal > 0) return signal;
    if (errno == EAGAIN) return 0;
    // EINTR: another signal (a profiling timer) interrupted the wait; wait for the rest.
  }
}

std::string_view StopSignalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal";
  }
}

void EndBySignal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  // The default action must be in place before the signal is unblocked, or an ignored signal would
  // be discarded and a handled one would go to its handler.
  sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  // Unblocked here only: the signal raised below reaches this thread and takes the process.
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  // For SIGTERM, number 15, the status is 143. _exit runs no atexit handlers or static
  // destructors.
  _exit(128 + signal);
}

void GuardStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one: the ones below it are open by now.
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

void KeepDebugInformationLocal() { unsetenv("DEBUGINFOD_URLS"); }

void IgnoreBrokenPipes() {
  struct sigaction action {};
  // An ignored signal stays ignored across exec, so programs started from this process inherit
  // this.
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace kv
