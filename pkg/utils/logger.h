// The process logger: the one sink for log records, one line per record on standard output.
//
// `Logger` is set exactly once by NewLogger (before any other thread exists) and never replaced.
// Records may be written from any thread: the logger's lock serialises formatting and writing,
// so lines never interleave. The threshold is immutable after construction and read lock-free.
#pragma once

#include <cstdint>
#include <map>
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

// The key=value name of a level ("warning" for 3).
std::string_view LevelName(LogLevel level);
// Reads one of panic, fatal, error, warn, warning, info, debug, trace (Unicode case-insensitive,
// no trimming). Fails for any other text.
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

class ProcessLogger {
 public:
  LogLevel threshold() const { return threshold_; }
  bool Enabled(LogLevel level) const { return level <= threshold_; }

  // Writes one record if `level` passes the threshold; builds no text otherwise.
  void Log(LogLevel level, std::string_view message, const LogFields& fields = {});
  // Logs at the fatal level, then ends the process with status 1 (even when not written).
  [[noreturn]] void Fatal(std::string_view message, const LogFields& fields = {});

  explicit ProcessLogger(LogLevel threshold) : threshold_(threshold) {}

 private:
  const LogLevel threshold_;
};

// The process-wide logger; null until NewLogger runs.
extern ProcessLogger* Logger;

// Builds the logger (standard output, threshold `lvl`) and installs it as Logger.
void NewLogger(LogLevel lvl);

// One record at the error level: message `action`, fields package, method, error.
void LogErrorDefaultFormat(std::string_view packageName, std::string_view callerName, const Error& err,
                           std::string_view action);
// The same at the fatal level, then the process ends with status 1.
[[noreturn]] void LogFatalDefaultFormat(std::string_view packageName, std::string_view callerName,
                                        const Error& err, std::string_view action);

}  // namespace kv::utils
