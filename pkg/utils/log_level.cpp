/*
 * Converts between log levels and their names. ParseLevel lower-cases the whole text and looks for
 * an exact match among the accepted names, returning an error that lists them when there is none.
 * LevelName goes the other way through a table indexed by level.
 */
#include <utf8proc.h>

#include <array>
#include <string>

#include "pkg/base/quote.h"
#include "pkg/base/utf8.h"
#include "pkg/utils/log_value.h"
#include "pkg/utils/logger.h"

namespace kv::utils {
namespace {

struct NamedLevel {
  std::string_view name;
  LogLevel level;
};

// "warn" and "warning" give the same level. LevelName writes "warning", so that entry is needed
// for its output to be read back.
constexpr std::array<NamedLevel, 8> kAcceptedNames = {{
    {"panic", kPanicLevel},
    {"fatal", kFatalLevel},
    {"error", kErrorLevel},
    {"warn", kWarnLevel},
    {"warning", kWarnLevel},
    {"info", kInfoLevel},
    {"debug", kDebugLevel},
    {"trace", kTraceLevel},
}};

// The position is the numeric level, so the order must follow the level constants.
constexpr std::array<std::string_view, 7> kLevelNames = {"panic", "fatal", "error", "warning",
                                                         "info",  "debug", "trace"};

// Unicode simple lower-casing, code point by code point; bytes that are not valid UTF-8 are kept
// as they are (no accepted name contains one, so such a text never matches).
std::string LowerCase(std::string_view text) {
  std::string lower;
  lower.reserve(text.size());
  while (!text.empty()) {
    const DecodedCodePoint decoded = DecodeUtf8(text);
    if (decoded.code_point == kInvalidCodePoint) {
      lower += text.front();
    } else {
      // Four bytes hold the longest UTF-8 sequence; the encoder adds no terminator, so the
      // returned length is used.
      utf8proc_uint8_t encoded[4];
      const auto code_point = utf8proc_tolower(static_cast<utf8proc_int32_t>(decoded.code_point));
      const auto length = utf8proc_encode_char(code_point, encoded);
      lower.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(length));
    }
    text.remove_prefix(decoded.length);
  }
  return lower;
}

}  // namespace

std::string_view LevelName(LogLevel level) {
  return level < kLevelNames.size() ? kLevelNames[level] : std::string_view("unknown");
}

Result<LogLevel> ParseLevel(std::string_view text) {
  const std::string lower = LowerCase(text);
  for (const NamedLevel& named : kAcceptedNames) {
    if (lower == named.name) return named.level;
  }
  std::string message = "unknown log level ";
  // Quotes the text as it was given, not the lower-cased copy.
  AppendQuoted(message, text);
  message += " (accepted: ";
  message += kAcceptedLevelNames;
  message += ")";
  return Error::Failure(std::move(message));
}

}  // namespace kv::utils
