#include "pkg/utils/bounded_write.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace kv::utils {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, rounded up so that poll() does not return just short of it.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

// False when the wait ended at the deadline with no room; true when the descriptor is ready, or
// in error, which the next write reports.
bool WaitForRoom(int fd, Clock::time_point deadline) {
  for (;;) {
    struct pollfd ready = {.fd = fd, .events = POLLOUT, .revents = 0};
    const int n = ::poll(&ready, 1, MillisecondsLeft(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return n != 0;
    if (Clock::now() >= deadline) return false;
  }
}

// Only a pipe's or a socket's readiness is what poll() reports: a regular file that does take
// RWF_NOWAIT can refuse with EAGAIN while poll() calls it ready, and the loop would spin.
bool AsksNotToWait(int fd) {
  struct stat about;
  return ::fstat(fd, &about) == 0 && (S_ISFIFO(about.st_mode) || S_ISSOCK(about.st_mode));
}

// The request not to wait is refused by a kernel that does not know it.
bool RefusesNowait(int error) { return error == EOPNOTSUPP || error == EINVAL || error == ENOSYS; }

}  // namespace

BoundedWrite WriteBefore(int fd, std::string_view data, Clock::time_point deadline) {
  BoundedWrite result;
  bool nowait = AsksNotToWait(fd);
  while (result.written < data.size()) {
    const std::string_view rest = data.substr(result.written);
    ssize_t n;
    if (nowait) {
      struct iovec piece = {.iov_base = const_cast<char*>(rest.data()), .iov_len = rest.size()};
      // Offset -1: the file's own position, as write(2) uses.
      n = ::pwritev2(fd, &piece, 1, -1, RWF_NOWAIT);
      if (n < 0 && RefusesNowait(errno)) {
        nowait = false;
        continue;
      }
    } else {
      if (!WaitForRoom(fd, deadline)) {
        result.timed_out = true;
        return result;
      }
      n = ::write(fd, rest.data(), rest.size());
    }
    if (n > 0) {
      result.written += static_cast<size_t>(n);
    } else if (n == 0) {
      result.error = EIO;
      return result;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Also a plain write on a description that another holder made non-blocking.
      if (!WaitForRoom(fd, deadline)) {
        result.timed_out = true;
        return result;
      }
    } else if (errno != EINTR) {
      result.error = errno;
      return result;
    }
  }
  return result;
}

}  // namespace kv::utils
