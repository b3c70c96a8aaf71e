#include "pkg/utils/logger.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <string_view>

#include "pkg/utils/bounded_write.h"
#include "pkg/utils/journal_stream.h"
#include "pkg/utils/log_format.h"
#include "pkg/utils/process_start.h"

namespace kv::utils {

ProcessLogger* Logger = nullptr;

namespace {

constexpr std::string_view kDroppedMessage = "log records dropped";

bool IsTerminal(int fd) {
  struct termios attributes;
  return ::ioctl(fd, TCGETS, &attributes) == 0;
}

bool Prefixed(LogPriorities priorities, int fd) {
  return priorities == LogPriorities::kDetect ? IsJournalStream(fd) : priorities == LogPriorities::kOn;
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

ProcessLogger::ProcessLogger(LogLevel threshold, LogOutput output)
    : threshold_(threshold),
      output_(output),
      prefixed_(Prefixed(output.priorities, output.fd)),
      error_prefixed_(IsJournalStream(STDERR_FILENO)) {}

void ProcessLogger::Log(LogLevel level, std::string_view message, const LogFields& fields) {
  if (level > threshold_) return;
  const auto limit = Clock::now() + output_.wait;
  std::unique_lock lock(mu_, limit);
  if (!lock.owns_lock()) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // While the output stays full, one try that does not wait: a reader stuck for good costs a
  // writer the wait once, not once per record.
  const auto deadline = stalled_ ? Clock::now() : limit;
  if (!SendUnsentLocked(deadline) || !SendDropReportLocked(deadline)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!FormatLocked(level, message, fields, prefixed_)) return;
  if (SendLocked(deadline) == Sent::kNothing) dropped_.fetch_add(1, std::memory_order_relaxed);
}

void ProcessLogger::Fatal(std::string_view message, const LogFields& fields) {
  Log(kFatalLevel, message, fields);
  ReportDropped();
  // The caller's clean-ups and the process's exit handlers are skipped on purpose: other threads
  // may still be running, and every line already went out whole.
  ::_exit(1);
}

void ProcessLogger::ReportDropped() {
  const auto deadline = Clock::now() + output_.wait;
  std::unique_lock lock(mu_, deadline);
  if (!lock.owns_lock()) return;  // a writer holds the output for good; nothing can be said
  if (!SendUnsentLocked(deadline)) {
    // The record cut short never ends: it is lost as well.
    unsent_.clear();
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
  if (SendDropReportLocked(deadline)) return;
  // Standard output took none of it (or only the start): standard error is the last place left.
  const uint64_t count = dropped_.exchange(0, std::memory_order_relaxed);
  if (count == 0 || !FormatDropReportLocked(count, error_prefixed_)) return;
  [[maybe_unused]] const BoundedWrite ignored =
      WriteBefore(STDERR_FILENO, line_, Clock::now() + output_.wait);
}

LogForm ProcessLogger::FormLocked() {
  if (form_ == LogForm::kDetect) {
    form_ = output_.form != LogForm::kDetect ? output_.form
            : IsTerminal(output_.fd)         ? LogForm::kColoured
                                             : LogForm::kKeyValue;
  }
  return form_;
}

bool ProcessLogger::FormatLocked(LogLevel level, std::string_view message, const LogFields& fields,
                                 bool prefixed) {
  const auto wall = std::chrono::system_clock::now();
  const auto monotonic = std::chrono::steady_clock::now();
  line_.clear();
  // A record that cannot be formatted for want of memory is lost like one that cannot be
  // written; the caller, whatever thread it is, goes on.
  try {
    if (prefixed) AppendPriorityPrefix(line_, SyslogPriority(level));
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
    return false;
  }
  return true;
}

bool ProcessLogger::SendUnsentLocked(Clock::time_point deadline) {
  if (unsent_.empty()) return true;
  const BoundedWrite sent = WriteBefore(output_.fd, std::string_view(unsent_).substr(unsent_at_), deadline);
  unsent_at_ += sent.written;
  if (sent.timed_out) {
    stalled_ = true;
    return false;
  }
  stalled_ = false;
  if (sent.error != 0) ReportWriteFailure(sent.error);
  unsent_.clear();
  return true;
}

bool ProcessLogger::FormatDropReportLocked(uint64_t count, bool prefixed) {
  try {
    return FormatLocked(kWarnLevel, kDroppedMessage, {{"dropped", static_cast<int64_t>(count)}}, prefixed);
  } catch (const std::bad_alloc&) {  // the field set itself
    return false;
  }
}

bool ProcessLogger::SendDropReportLocked(Clock::time_point deadline) {
  const uint64_t count = dropped_.exchange(0, std::memory_order_relaxed);
  if (count == 0) return true;
  const Sent sent = FormatDropReportLocked(count, prefixed_) ? SendLocked(deadline) : Sent::kNothing;
  if (sent == Sent::kNothing) dropped_.fetch_add(count, std::memory_order_relaxed);
  // A report cut short is finished before the next record; a failed one was reported as such.
  return sent == Sent::kWhole || sent == Sent::kFailed;
}

ProcessLogger::Sent ProcessLogger::SendLocked(Clock::time_point deadline) {
  const BoundedWrite sent = WriteBefore(output_.fd, line_, deadline);
  stalled_ = sent.timed_out;
  Sent outcome = Sent::kWhole;
  if (sent.error != 0) {
    ReportWriteFailure(sent.error);
    outcome = Sent::kFailed;
  } else if (sent.timed_out && sent.written == 0) {
    outcome = Sent::kNothing;
  } else if (sent.timed_out) {
    // Swapped, not copied: both buffers keep their capacity for the records to come.
    std::swap(unsent_, line_);
    unsent_at_ = sent.written;
    outcome = Sent::kBegun;
  }
  // A rare huge record should not pin its memory for the rest of the process.
  if (line_.capacity() > 64 * 1024) line_ = std::string();
  return outcome;
}

// The logger's own failures go to standard error in one write, within the output's wait; if that
// fails too there is nowhere left to say so. Composed on the stack: it also reports a record that
// could not be formatted for want of memory.
void ProcessLogger::ReportWriteFailure(int errno_value) const {
  constexpr std::string_view kPrefix = "Failed to write to log, ";
  char reason[256];
  // GNU strerror_r returns a pointer that may or may not be the buffer.
  const std::string_view text = strerror_r(errno_value, reason, sizeof reason);
  char report[3 + kPrefix.size() + sizeof reason + 1];
  size_t size = 0;
  if (error_prefixed_) {
    const char priority[] = {'<', static_cast<char>('0' + kErrorPriority), '>'};
    std::memcpy(report, priority, sizeof priority);
    size = sizeof priority;
  }
  const size_t reason_size = std::min(text.size(), sizeof reason);
  std::memcpy(report + size, kPrefix.data(), kPrefix.size());
  size += kPrefix.size();
  std::memcpy(report + size, text.data(), reason_size);
  size += reason_size;
  report[size++] = '\n';
  [[maybe_unused]] const BoundedWrite ignored =
      WriteBefore(STDERR_FILENO, std::string_view(report, size), Clock::now() + output_.wait);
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
