// The record formatter: one log record to one line, in either form. Pure functions that append
// to a caller's buffer (so a reused buffer does not allocate once warm); thread-safe.
//
// Key=value form: time="2024-03-05T13:07:09Z" level=debug msg="logger setup" log-level=debug
// Coloured form:  ESC[37mDEBUG  ESC[0m[0000] logger setup<padded to 44> ESC[37mlog-levelESC[0m=debug
// Fields are written in ascending byte order of their names; "time", "msg" and "level" are
// written as fields.time, fields.msg and fields.level. Values follow AppendLogValue.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/utils/logger.h"

namespace kv::utils {

// The width of the coloured form's message column, in code points.
inline constexpr size_t kMessageColumn = 44;
// The width of the coloured form's level column: the longest level name, "WARNING".
inline constexpr size_t kLevelColumn = 7;

// Appends the key=value line (with its newline) of a record made at `unix_seconds` (UTC).
void AppendKeyValueRecord(std::string& out, int64_t unix_seconds, LogLevel level, std::string_view message,
                          const LogFields& fields);

// Appends the coloured line (with its newline) of a record made `elapsed_seconds` after the
// process started.
void AppendColouredRecord(std::string& out, int64_t elapsed_seconds, LogLevel level, std::string_view message,
                          const LogFields& fields);

// The syslog priority of a level, for a journal that reads it: panic and fatal 2 (critical: the
// process ends), error 3, warning 4, info 6, debug and trace 7 (and any level past trace).
int SyslogPriority(LogLevel level);

// Appends the default text of a value: a string as it is, an integer in decimal, true/false,
// a level by its name, an error by its text or <nil> when there is none.
void AppendValueText(std::string& out, const LogValue& value);

}  // namespace kv::utils
