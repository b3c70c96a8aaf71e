// The process logger: the one sink for log records, one line per record on standard output.
//
// `Logger` is set exactly once by NewLogger (before any other thread exists) and never replaced.
// Records may be written from any thread: the logger's lock serialises formatting and writing,
// so lines never interleave. The threshold is immutable after construction and read lock-free.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pkg/base/error.h"
#include "pkg/base/result.h"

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

// Where a logger writes. kDetect asks the terminal question of `fd` once, when the first record
// is formatted; the other two fix the form (for tests).
struct LogOutput {
  int fd = STDOUT_FILENO;
  LogForm form = LogForm::kDetect;
};

// One logger: a threshold, an output descriptor and one lock held while a record is formatted
// and written. Each record is one line handed to the descriptor in a single write(2) (repeated
// only for a partial write); a failed write is reported on standard error and the record lost.
// Thread-safe; not movable (it owns its lock and line buffer).
class ProcessLogger {
 public:
  LogLevel threshold() const { return threshold_; }
  bool Enabled(LogLevel level) const { return level <= threshold_; }

  // Writes one record if `level` passes the threshold; builds no text otherwise. The record is
  // formatted from `fields` while the call runs; nothing is kept after it returns. A fatal-level
  // record written here does not end the process: Fatal does.
  void Log(LogLevel level, std::string_view message, const LogFields& fields = {});
  // Logs at the fatal level, then ends the process with status 1 (even when not written).
  [[noreturn]] void Fatal(std::string_view message, const LogFields& fields = {});

  explicit ProcessLogger(LogLevel threshold) : threshold_(threshold) {}
  ProcessLogger(LogLevel threshold, LogOutput output) : threshold_(threshold), output_(output) {}

 private:
  // Under mu_: the form to use, fixed by the first formatted record.
  LogForm FormLocked();
  // Under mu_: hands line_ to the output, reporting a failure on standard error.
  void WriteLocked();

  const LogLevel threshold_;
  const LogOutput output_;
  std::mutex mu_;
  LogForm form_ = LogForm::kDetect;  // guarded by mu_
  std::string line_;                 // guarded by mu_; reused so steady logging does not allocate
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
