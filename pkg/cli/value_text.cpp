#include "pkg/cli/value_text.h"

#include <limits>

#include "pkg/base/ascii.h"

namespace kv::cli {
namespace {

// Splits off the base prefix. `digits` keeps everything after a two-character prefix so that an
// underscore right after it can be recognised; a lone leading "0" stays a digit of its own.
struct Based {
  int base = 10;
  bool after_prefix = false;  // digits follow an explicit 0x/0o/0b prefix
  std::string_view digits;
};

Based SplitBase(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0') {
    switch (text[1]) {
      case 'x':
      case 'X':
        return {16, true, text.substr(2)};
      case 'o':
      case 'O':
        return {8, true, text.substr(2)};
      case 'b':
      case 'B':
        return {2, true, text.substr(2)};
      default:
        return {8, false, text};
    }
  }
  return {10, false, text};
}

// Checks the digit string, underscores included; true when it is well formed for `base`.
bool WellFormed(const Based& b) {
  bool saw_digit = false;
  bool prev_digit = b.after_prefix;  // an underscore may follow the prefix directly
  bool prev_underscore = false;
  for (char c : b.digits) {
    if (c == '_') {
      if (!prev_digit) return false;
      prev_digit = false;
      prev_underscore = true;
      continue;
    }
    if (ascii::DigitValue(c) >= b.base) return false;
    saw_digit = true;
    prev_digit = true;
    prev_underscore = false;
  }
  return saw_digit && !prev_underscore;
}

}  // namespace

Result<int64_t> ParseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const Based based = SplitBase(text);
  if (!WellFormed(based)) return Error::Failure(ErrorKind::kInvalid, std::string(kParseError));

  // Accumulate the magnitude as unsigned so that the most negative value is reachable.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : based.digits) {
    if (c == '_') continue;
    const auto d = static_cast<uint64_t>(ascii::DigitValue(c));
    if (magnitude > (limit - d) / static_cast<uint64_t>(based.base)) {
      overflow = true;
      break;
    }
    magnitude = magnitude * static_cast<uint64_t>(based.base) + d;
  }
  if (overflow) return Error::Failure(ErrorKind::kOutOfRange, std::string(kOutOfRange));
  if (negative) {
    if (magnitude == uint64_t{1} << 63) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(magnitude);
  }
  return static_cast<int64_t>(magnitude);
}

std::optional<bool> ParseBoolean(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" || text == "False") {
    return false;
  }
  return std::nullopt;
}

std::string_view BooleanText(bool value) { return value ? "true" : "false"; }

Result<std::string> ReadValue(OptionKind kind, std::string_view text) {
  switch (kind) {
    case OptionKind::kInteger: {
      Result<int64_t> n = ParseInteger(text);
      if (!n.ok()) return n.error();
      return std::to_string(*n);
    }
    case OptionKind::kBoolean: {
      std::optional<bool> b = ParseBoolean(text);
      if (!b) return Error::Failure(ErrorKind::kInvalid, std::string(kParseError));
      return std::string(BooleanText(*b));
    }
    case OptionKind::kText:
      break;
  }
  return std::string(text);
}

std::string_view KindWord(OptionKind kind) {
  switch (kind) {
    case OptionKind::kInteger:
      return "int";
    case OptionKind::kBoolean:
      return "bool";
    case OptionKind::kText:
      break;
  }
  return "string";
}

}  // namespace kv::cli
