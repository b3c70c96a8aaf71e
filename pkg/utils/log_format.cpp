/*
 * Turns one log record into one line, appended to the caller's string, as key=value text or as
 * coloured columns. Both record functions write their own header and then pass the fields through
 * ForEachField, which settles names and order, and AppendValue, which settles quoting.
 * AppendValueText gives the same values without quoting, and SyslogPriority maps a level to a
 * number through a table of its own.
 */
#include "pkg/utils/log_format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <vector>

#include "pkg/base/utf8.h"
#include "pkg/utils/log_value.h"

namespace kv::utils {
namespace {

constexpr std::string_view kReservedPrefix = "fields.";
constexpr std::string_view kColourOff = "\x1b[0m";

struct LevelStyle {
  std::string_view upper_name;
  std::string_view colour_on;
};

// Indexed by the level's value, so the rows must stay in the order of LogLevel, from panic at 0 to
// trace at 6.
constexpr std::array<LevelStyle, 7> kLevelStyles = {{
    {"PANIC", "\x1b[31m"},
    {"FATAL", "\x1b[31m"},
    {"ERROR", "\x1b[31m"},
    {"WARNING", "\x1b[33m"},
    {"INFO", "\x1b[36m"},
    {"DEBUG", "\x1b[37m"},
    {"TRACE", "\x1b[37m"},
}};

LevelStyle StyleOf(LogLevel level) {
  // A level past the table gets a name of seven letters, which still fits the level column.
  return level < kLevelStyles.size() ? kLevelStyles[level] : LevelStyle{"UNKNOWN", "\x1b[37m"};
}

bool IsReservedName(std::string_view name) { return name == "time" || name == "msg" || name == "level"; }

// Pads with zeros to min_digits, not counting the sign: 7 with 2 gives "07", and -5 with 4 gives
// "-0005". A longer number is written whole. The buffer has room for the 20 characters of the
// lowest int64_t.
void AppendDecimal(std::string& out, int64_t value, int min_digits = 1) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const auto length = end - digits;
  const bool negative = value < 0;
  if (negative) out += '-';
  for (auto filled = length - (negative ? 1 : 0); filled < min_digits; ++filled) out += '0';
  out.append(digits + (negative ? 1 : 0), end);
}

// Fields whose written name differs from their key are rare; only then is an order built.
template <typename Visit>
void ForEachField(const LogFields& fields, Visit&& visit) {
  const bool any_reserved = std::any_of(fields.begin(), fields.end(),
                                        [](const auto& field) { return IsReservedName(field.first); });
  if (!any_reserved) {
    // Visits the fields in the container's own order, so the ascending order of the output rests
    // on LogFields iterating by key.
    for (const auto& [name, value] : fields) visit(std::string_view(), name, value);
    return;
  }
  struct Named {
    std::string written;
    const std::string* name;
    const LogValue* value;
  };
  // A prefix can move a field: "job" sorts before "level", but "fields.level" sorts before "job".
  // The entries point into `fields`, which must not change during the visits.
  std::vector<Named> ordered;
  ordered.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    ordered.push_back({IsReservedName(name) ? std::string(kReservedPrefix) + name : name, &name, &value});
  }
  // With both "time" and "fields.time" present, the two written names are equal. Both are written,
  // and the stable sort keeps them in the order LogFields gave.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Named& a, const Named& b) { return a.written < b.written; });
  for (const Named& field : ordered) {
    visit(IsReservedName(*field.name) ? kReservedPrefix : std::string_view(), *field.name, *field.value);
  }
}

// Differs from AppendValueText in sending strings and error texts through AppendLogValue, which a
// key=value line needs for its values.
void AppendValue(std::string& out, const LogValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    AppendLogValue(out, *text);
    return;
  }
  // Decimal integers, true/false and level names are always bare, so only an error's text
  // (or <nil>) goes through the quoting rules.
  if (const auto* error = std::get_if<LogErrorValue>(&value)) {
    AppendLogValue(out, error->error.ok() ? std::string_view("<nil>") : error->error.message());
    return;
  }
  AppendValueText(out, value);
}

void AppendTimestamp(std::string& out, int64_t unix_seconds) {
  using std::chrono::days;
  const std::chrono::sys_seconds time{std::chrono::seconds(unix_seconds)};
  // floor() rounds down before 1970 as well, so the time of day is not negative: -1 gives
  // 1969-12-31T23:59:59Z.
  const auto day = std::chrono::floor<days>(time);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{time - day};
  AppendDecimal(out, static_cast<int>(date.year()), 4);
  out += '-';
  AppendDecimal(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  AppendDecimal(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  AppendDecimal(out, clock.hours().count(), 2);
  out += ':';
  AppendDecimal(out, clock.minutes().count(), 2);
  out += ':';
  AppendDecimal(out, clock.seconds().count(), 2);
  out += 'Z';
}

// `length` is the width of `text` in the unit of `width`, which may differ from its size in bytes.
// Text that is too long is written whole, without padding.
void AppendPadded(std::string& out, std::string_view text, size_t width, size_t length) {
  out.append(text);
  if (length < width) out.append(width - length, ' ');
}

}  // namespace

int SyslogPriority(LogLevel level) {
  // Also indexed by the level's value, so it must change together with LogLevel and kLevelStyles.
  constexpr std::array<int, 7> kPriorities = {2, 2, 3, 4, 6, 7, 7};
  return level < kPriorities.size() ? kPriorities[level] : 7;
}

void AppendValueText(std::string& out, const LogValue& value) {
  // std::visit needs a call that fits each alternative of LogValue, so a new alternative needs its
  // own overload here. Without one, it fails to compile or converts to one of these.
  struct Visitor {
    std::string& out;
    void operator()(const std::string& text) const { out += text; }
    void operator()(int64_t number) const { AppendDecimal(out, number); }
    void operator()(bool flag) const { out += flag ? "true" : "false"; }
    void operator()(const LogErrorValue& error) const {
      out += error.error.ok() ? std::string_view("<nil>") : error.error.message();
    }
    void operator()(const LogLevelValue& level) const { out += LevelName(level.level); }
  };
  std::visit(Visitor{out}, value);
}

void AppendKeyValueRecord(std::string& out, int64_t unix_seconds, LogLevel level, std::string_view message,
                          const LogFields& fields) {
  out += "time=\"";
  AppendTimestamp(out, unix_seconds);
  out += "\" level=";
  out += LevelName(level);
  // An empty message leaves out the msg key altogether rather than writing an empty value.
  if (!message.empty()) {
    out += " msg=";
    AppendLogValue(out, message);
  }
  ForEachField(fields, [&out](std::string_view prefix, std::string_view name, const LogValue& value) {
    out += ' ';
    out += prefix;
    out += name;
    out += '=';
    AppendValue(out, value);
  });
  out += '\n';
}

void AppendColouredRecord(std::string& out, int64_t elapsed_seconds, LogLevel level, std::string_view message,
                          const LogFields& fields) {
  const LevelStyle style = StyleOf(level);
  // Removes one newline at most, so a message ending in a newline does not break the line before
  // its fields; "done\n\n" keeps the first.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  out += style.colour_on;
  AppendPadded(out, style.upper_name, kLevelColumn, style.upper_name.size());
  out += kColourOff;
  out += '[';
  AppendDecimal(out, elapsed_seconds, 4);
  out += "] ";
  // Counted in code points, so a two-byte "é" takes one column and gets 43 spaces. Counting bytes
  // would shift the fields that follow.
  AppendPadded(out, message, kMessageColumn, CountCodePoints(message));
  // Together with the space before each field this puts two spaces after the message column:
  // "logger setup" has 12 characters, so 32 + 2 spaces precede the first field.
  out += ' ';
  ForEachField(fields, [&](std::string_view prefix, std::string_view name, const LogValue& value) {
    out += ' ';
    out += style.colour_on;
    out += prefix;
    out += name;
    out += kColourOff;
    out += '=';
    AppendValue(out, value);
  });
  out += '\n';
}

}  // namespace kv::utils
