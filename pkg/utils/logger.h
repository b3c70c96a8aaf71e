// The process logger: the one sink for log records, one line per record on standard output.
//
// `Logger` is set exactly once by NewLogger (before any other thread exists) and never replaced.
// Records may be written from any thread: the logger's lock serialises formatting and writing,
// so lines never interleave. The threshold is immutable after construction and read lock-free.
//
// A reader that stops reading costs records, never the writer: no record waits for the lock
// and its output together longer than the output's wait (kLogWriteWait). A record none of whose
// bytes could be written by then is dropped and counted; once writing works again, a warning
// record "log records dropped" with the count ("dropped") goes out before the next record, and
// ReportDropped says it at exit. A line cut short by the wait is finished before anything else
// is written, so lines stay whole. While the output stays full, later records try once without
// waiting, so a reader stuck for good costs each writer one wait, not one per record.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/utils/deadline_lock.h"

namespace kv::utils {

// 0 panic, 1 fatal, 2 error, 3 warning, 4 info, 5 debug, 6 trace. Written when level <= threshold.
using LogLevel = uint32_t;
inline constexpr LogLevel kPanicLevel = 0;
inline constexpr LogLevel kFatalLevel = 1;
inline constexpr LogLevel kErrorLevel = 2;
inline constexpr LogLevel kWarnLevel = 3;
inline constexpr LogLevel kInfoLevel = 4;
inline constexpr LogLevel kDebugLevel = 5;
inline constexpr LogLevel kTraceLevel = 6;

// The key=value name of a level ("warning" for 3); "unknown" past trace.
std::string_view LevelName(LogLevel level);
// The names ParseLevel accepts, for messages that list them.
inline constexpr std::string_view kAcceptedLevelNames =
    "panic, fatal, error, warn, warning, info, debug, trace";
// Reads one of panic, fatal, error, warn, warning, info, debug, trace (Unicode case-insensitive,
// no trimming). Fails for any other text, with a message that quotes it and lists the names.
Result<LogLevel> ParseLevel(std::string_view text);

// An error field: the error's text, or "<nil>" when absent.
struct LogErrorValue {
  Error error;
};
// A level field, written by its lower-case name.
struct LogLevelValue {
  LogLevel level;
};
using LogValue = std::variant<std::string, int64_t, bool, LogErrorValue, LogLevelValue>;
// Field name -> value. A record keeps its own copy.
using LogFields = std::map<std::string, LogValue>;

// The two line forms: coloured for a terminal, key=value otherwise.
enum class LogForm { kDetect, kKeyValue, kColoured };

// Whether each line starts with its syslog priority ("<3>"), which journald reads and takes off.
enum class LogPriorities { kDetect, kOff, kOn };

// How long a record may wait for the logger and its output before it is dropped. Longer than a
// live reader's pauses (journald flushing its files, a log shipper descheduled on a busy
// machine), short against what a wait costs: the thread that resumes accepting writes the
// engine's warnings, and the graceful stop's few records spend at most this each of its 10 s.
inline constexpr std::chrono::milliseconds kLogWriteWait{200};

// Where a logger writes. kDetect asks the terminal question of `fd` once, when the first record
// is formatted; the other two fix the form (for tests). Priorities: kDetect prefixes them when
// JOURNAL_STREAM names the stream of `fd`, asked when the logger is built.
struct LogOutput {
  int fd = STDOUT_FILENO;
  LogForm form = LogForm::kDetect;
  LogPriorities priorities = LogPriorities::kDetect;
  std::chrono::milliseconds wait = kLogWriteWait;
};

// One logger: a threshold, an output descriptor and one lock held while a record is formatted
// and written. Each record is one line handed to the descriptor in a single write (repeated
// only for a partial write), within the output's wait; a failed write is reported on standard
// error and the record lost. Thread-safe; not movable (it owns its lock and line buffers).
class ProcessLogger {
 public:
  LogLevel threshold() const { return threshold_; }
  bool Enabled(LogLevel level) const { return level <= threshold_; }

  // Writes one record if `level` passes the threshold; builds no text otherwise. The record is
  // formatted from `fields` while the call runs; nothing is kept after it returns. A fatal-level
  // record written here does not end the process: Fatal does.
  void Log(LogLevel level, std::string_view message, const LogFields& fields = {});
  // Logs at the fatal level, reports dropped records, then ends the process with status 1
  // (even when nothing was written).
  [[noreturn]] void Fatal(std::string_view message, const LogFields& fields = {});

  // For the end of the process: finishes a line cut short and writes the count of dropped
  // records, if any, each within the output's wait (even while the output stays full); a count
  // that standard output does not take goes to standard error.
  void ReportDropped();

  // Records dropped and not yet reported.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  explicit ProcessLogger(LogLevel threshold) : ProcessLogger(threshold, LogOutput{}) {}
  ProcessLogger(LogLevel threshold, LogOutput output);

 private:
  enum class Sent { kWhole, kBegun, kNothing, kFailed };
  using Clock = std::chrono::steady_clock;

  // Under mu_: the form to use, fixed by the first formatted record.
  LogForm FormLocked();
  // Under mu_: formats one record into line_ (false, reported, when memory ran out).
  bool FormatLocked(LogLevel level, std::string_view message, const LogFields& fields, bool prefixed);
  // Under mu_: what is left of a line cut short; true once nothing is left.
  bool SendUnsentLocked(Clock::time_point deadline);
  // Under mu_: formats the "log records dropped" record into line_.
  bool FormatDropReportLocked(uint64_t count, bool prefixed);
  // Under mu_: the "log records dropped" record, if any were; true when nothing stands before
  // the next record.
  bool SendDropReportLocked(Clock::time_point deadline);
  // Under mu_: hands line_ to the output; a line begun but cut short is kept in unsent_.
  Sent SendLocked(Clock::time_point deadline);
  void ReportWriteFailure(int errno_value) const;

  const LogLevel threshold_;
  const LogOutput output_;
  const bool prefixed_;        // each line starts with its syslog priority
  const bool error_prefixed_;  // the same for what goes to standard error
  DeadlineLock mu_;
  LogForm form_ = LogForm::kDetect;  // guarded by mu_
  std::string line_;                 // guarded by mu_; reused so steady logging does not allocate
  std::string unsent_;               // guarded by mu_; a line begun but cut short, from unsent_at_
  size_t unsent_at_ = 0;             // guarded by mu_
  bool stalled_ = false;             // guarded by mu_; the last write found no room in time
  std::atomic<uint64_t> dropped_{0};
};

// The process-wide logger; null until NewLogger runs.
extern ProcessLogger* Logger;

// Builds the logger (standard output, threshold `lvl`) and installs it as Logger. Called once,
// before any other thread exists; the logger is never destroyed.
void NewLogger(LogLevel lvl);

// One record at the error level: message `action`, fields package, method, error (an ok `err`
// is written as <nil>). Before NewLogger has run, an info-threshold logger on standard output
// stands in, so the record is neither lost nor a crash.
void LogErrorDefaultFormat(std::string_view packageName, std::string_view callerName, const Error& err,
                           std::string_view action);
// The same at the fatal level, then the process ends with status 1.
[[noreturn]] void LogFatalDefaultFormat(std::string_view packageName, std::string_view callerName,
                                        const Error& err, std::string_view action);

}  // namespace kv::utils
