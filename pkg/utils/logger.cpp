#include "pkg/utils/logger.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <string_view>

#include "pkg/utils/log_format.h"
#include "pkg/utils/process_start.h"

namespace kv::utils {

ProcessLogger* Logger = nullptr;

namespace {

bool IsTerminal(int fd) {
  struct termios attributes;
  return ::ioctl(fd, TCGETS, &attributes) == 0;
}

// The logger's own failures go to standard error in one write; if that fails too there is
// nowhere left to say so. Composed on the stack: it also reports a record that could not be
// formatted for want of memory.
void ReportWriteFailure(int errno_value) {
  constexpr std::string_view kPrefix = "Failed to write to log, ";
  char reason[256];
  // GNU strerror_r returns a pointer that may or may not be the buffer.
  const std::string_view text = strerror_r(errno_value, reason, sizeof reason);
  char report[kPrefix.size() + sizeof reason + 1];
  const size_t size = std::min(text.size(), sizeof reason);
  std::memcpy(report, kPrefix.data(), kPrefix.size());
  std::memcpy(report + kPrefix.size(), text.data(), size);
  report[kPrefix.size() + size] = '\n';
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, report, kPrefix.size() + size + 1);
}

// Writes all of `data`, resuming after a partial write or a signal, and waiting when the
// descriptor was left non-blocking. Returns 0 or the errno of the failure.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written > 0) {
      data.remove_prefix(static_cast<size_t>(written));
    } else if (written == 0) {
      return EIO;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      struct pollfd ready = {.fd = fd, .events = POLLOUT, .revents = 0};
      ::poll(&ready, 1, -1);
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

ProcessLogger& CurrentLogger() {
  if (Logger != nullptr) return *Logger;
  static ProcessLogger* const stand_in = new ProcessLogger(kInfoLevel);
  return *stand_in;
}

LogFields DefaultFields(std::string_view packageName, std::string_view callerName, const Error& err) {
  return {
      {"package", std::string(packageName)},
      {"method", std::string(callerName)},
      {"error", LogErrorValue{err}},
  };
}

}  // namespace

void ProcessLogger::Log(LogLevel level, std::string_view message, const LogFields& fields) {
  if (level > threshold_) return;
  const auto wall = std::chrono::system_clock::now();
  const auto monotonic = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  line_.clear();
  // A record that cannot be formatted for want of memory is lost like one that cannot be
  // written; the caller, whatever thread it is, goes on.
  try {
    if (FormLocked() == LogForm::kColoured) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(monotonic - ProcessStartTime());
      AppendColouredRecord(line_, elapsed.count(), level, message, fields);
    } else {
      const auto seconds = std::chrono::floor<std::chrono::seconds>(wall.time_since_epoch());
      AppendKeyValueRecord(line_, seconds.count(), level, message, fields);
    }
  } catch (const std::bad_alloc&) {
    line_ = std::string();
    ReportWriteFailure(ENOMEM);
    return;
  }
  WriteLocked();
}

void ProcessLogger::Fatal(std::string_view message, const LogFields& fields) {
  Log(kFatalLevel, message, fields);
  // The caller's clean-ups and the process's exit handlers are skipped on purpose: other threads
  // may still be running, and every line already went out whole.
  ::_exit(1);
}

LogForm ProcessLogger::FormLocked() {
  if (form_ == LogForm::kDetect) {
    form_ = output_.form != LogForm::kDetect ? output_.form
            : IsTerminal(output_.fd)         ? LogForm::kColoured
                                             : LogForm::kKeyValue;
  }
  return form_;
}

void ProcessLogger::WriteLocked() {
  if (const int failure = WriteAll(output_.fd, line_); failure != 0) ReportWriteFailure(failure);
  // A rare huge record should not pin its memory for the rest of the process.
  if (line_.capacity() > 64 * 1024) line_ = std::string();
}

void NewLogger(LogLevel lvl) { Logger = new ProcessLogger(lvl); }

void LogErrorDefaultFormat(std::string_view packageName, std::string_view callerName, const Error& err,
                           std::string_view action) {
  CurrentLogger().Log(kErrorLevel, action, DefaultFields(packageName, callerName, err));
}

void LogFatalDefaultFormat(std::string_view packageName, std::string_view callerName, const Error& err,
                           std::string_view action) {
  CurrentLogger().Fatal(action, DefaultFields(packageName, callerName, err));
}

}  // namespace kv::utils
