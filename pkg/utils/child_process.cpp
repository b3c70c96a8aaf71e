/*
 * Runs a function in a forked child and gathers its output and its end. RunInChild prepares the
 * descriptors, forks, closes its copies of the child's ends, drains what it can read, reaps the
 * child and lastly reads the output file if there is one. That order matters: end of input needs
 * the parent's write ends closed, and the file is complete once the child has ended. One deadline
 * covers both draining and reaping.
 */
#include "pkg/utils/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "pkg/base/unique_fd.h"

namespace kv::utils::testing {
namespace {

// An end left invalid means there is nothing to read or to connect, and the later steps test for
// that. A non-empty file_path means the output is read from that file after the child has ended.
struct Plumbing {
  UniqueFd out_read;   // parent's end of standard output, if it reads one
  UniqueFd out_child;  // what becomes descriptor 1 in the child; invalid: close it
  UniqueFd err_read;
  UniqueFd err_child;
  std::string file_path;
};

bool MakePipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

bool Prepare(ChildStdout kind, Plumbing& p) {
  if (!MakePipe(p.err_read, p.err_child)) return false;
  switch (kind) {
    case ChildStdout::kPipe:
      return MakePipe(p.out_read, p.out_child);
    case ChildStdout::kBrokenPipe:
      if (!MakePipe(p.out_read, p.out_child)) return false;
      // Closed before the fork, so the child does not inherit a read end that would keep its own
      // pipe unbroken.
      p.out_read.reset();
      return true;
    case ChildStdout::kTerminal: {
      int master = -1, slave = -1;
      struct termios raw;
      ::cfmakeraw(&raw);
      if (::openpty(&master, &slave, nullptr, &raw, nullptr) != 0) return false;
      // What the child writes to the slave is read from the master, so Drain can treat it like a
      // pipe.
      p.out_read.reset(master);
      p.out_child.reset(slave);
      return true;
    }
    case ChildStdout::kFile: {
      char path[] = "/tmp/kv-log-test-XXXXXX";
      p.out_child.reset(::mkstemp(path));
      // mkstemp() fills in the name in place, so the path is copied after the call.
      p.file_path = path;
      return p.out_child.valid();
    }
    case ChildStdout::kClosed:
      // With out_child left invalid, RunChildSide closes descriptor 1.
      return true;
    case ChildStdout::kFull:
      p.out_child.reset(::open("/dev/full", O_WRONLY | O_CLOEXEC));
      return p.out_child.valid();
  }
  return false;
}

[[noreturn]] void RunChildSide(Plumbing& p, const std::function<void()>& body) {
  ::dup2(p.err_child.get(), STDERR_FILENO);
  if (p.out_child.valid()) {
    ::dup2(p.out_child.get(), STDOUT_FILENO);
  } else {
    ::close(STDOUT_FILENO);
  }
  // _exit() below flushes no stdio buffers and runs no atexit handlers, so the body must flush
  // whatever it wants collected.
  body();
  ::_exit(0);
}

// Drains the parent's ends until both report end of input (a pseudo-terminal master reports EIO
// once the slave is closed everywhere) or the time limit passes.
bool Drain(Plumbing& p, ChildOutcome& outcome, std::chrono::steady_clock::time_point deadline) {
  UniqueFd* ends[2] = {&p.out_read, &p.err_read};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  while (p.out_read.valid() || p.err_read.valid()) {
    struct pollfd fds[2];
    // Relies on an invalid end giving a negative descriptor, which poll() skips with revents 0; a
    // finished end thus drops out while the other is still read.
    for (int i = 0; i < 2; ++i) fds[i] = {.fd = ends[i]->get(), .events = POLLIN, .revents = 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is cut to whole milliseconds, so 0.9 ms counts as 0 and ends the wait.
    if (left.count() <= 0) return false;
    // After EINTR both revents are still 0, so nothing is read and the loop recomputes the time
    // left.
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(ends[i]->get(), buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ends[i]->reset();
      }
    }
  }
  return true;
}

void ReadFile(const std::string& path, std::string& into) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char buffer[4096];
  ssize_t n;
  while (fd.valid() && (n = ::read(fd.get(), buffer, sizeof buffer)) > 0)
    into.append(buffer, static_cast<size_t>(n));
  ::unlink(path.c_str());
}

void Reap(pid_t pid, ChildOutcome& outcome, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  // Polls about once a millisecond, since waitpid() takes no time limit. After SIGKILL the
  // blocking wait collects the child, so no zombie stays and the status below is that of its real
  // end.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      outcome.timed_out = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    ::usleep(1000);
  }
  if (WIFEXITED(status)) {
    outcome.exited = true;
    outcome.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  }
}

}  // namespace

ChildOutcome RunInChild(ChildStdout out, const std::function<void()>& body, int limit_seconds) {
  ChildOutcome outcome;
  Plumbing p;
  if (!Prepare(out, p)) {
    std::perror("RunInChild: setting up the child's output");
    // The outcome keeps its defaults: not exited, exit status -1, signal 0 and not timed out.
    return outcome;
  }
  std::fflush(nullptr);  // nothing buffered in this process may be written twice
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("RunInChild: fork");
    return outcome;
  }
  if (pid == 0) RunChildSide(p, body);
  // While the parent holds a write end, the pipe gives no end of input and Drain would run to the
  // deadline.
  p.out_child.reset();
  p.err_child.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
  // The flag can be set for a child that exited normally, for instance when a process it started
  // still holds the pipe open.
  if (!Drain(p, outcome, deadline)) outcome.timed_out = true;
  Reap(pid, outcome, deadline);
  if (!p.file_path.empty()) ReadFile(p.file_path, outcome.out);
  return outcome;
}

}  // namespace kv::utils::testing
