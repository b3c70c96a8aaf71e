/*
 * Decides what kind a YAML scalar's text has and extracts its integer, boolean or decoded binary
 * value. ResolvePlainScalar tries null, bool, integer, float and timestamp in that order and falls
 * back to string; ResolveTaggedScalar lets the tag pick among the same readers and reports a
 * mismatch through NotA. ScalarOfKind rebuilds a value from a kind settled earlier, without
 * checking it again. Floats and timestamps are only recognised here, not converted, and keep their
 * text.
 */
#include "pkg/config/scalar_kind.h"

#include <array>
#include <cstdint>
#include <limits>

#include "pkg/base/ascii.h"
#include "pkg/base/quote.h"
#include "pkg/base/utf8.h"

namespace kv::config {
namespace {

bool IsOneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  for (const std::string_view word : words) {
    if (text == word) return true;
  }
  return false;
}

bool IsNullText(std::string_view text) { return IsOneOf(text, {"", "~", "null", "Null", "NULL"}); }
bool IsTrueText(std::string_view text) { return IsOneOf(text, {"true", "True", "TRUE"}); }
bool IsFalseText(std::string_view text) { return IsOneOf(text, {"false", "False", "FALSE"}); }

// kLongDecimal is a base-10 integer that fits neither 64-bit type; kNone covers text that is no
// integer as well as an oversized hex, octal or binary one.
enum class IntegerShape { kNone, kSigned, kUnsigned, kLongDecimal };

// `value` is set only for kSigned and `unsigned_value` only for kUnsigned; for the other shapes
// both stay 0.
struct IntegerRead {
  IntegerShape shape = IntegerShape::kNone;
  int64_t value = 0;
  uint64_t unsigned_value = 0;
};

// Reads the integer forms with every underscore removed first.
IntegerRead ReadInteger(std::string_view written) {
  std::string text;
  for (const char c : written) {
    if (c != '_') text += c;
  }
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // The two-character minimum keeps a lone `0` decimal. For `017` only the zero is dropped and
  // `17` is read in base 8, giving 15; `0x1F` loses both leading characters.
  if (digits.size() >= 2 && digits[0] == '0') {
    const char marker = digits[1];
    if (marker == 'x' || marker == 'X')
      base = 16;
    else if (marker == 'o' || marker == 'O')
      base = 8;
    else if (marker == 'b' || marker == 'B')
      base = 2;
    digits.remove_prefix(base == 10 ? 1 : 2);
    if (base == 10) base = 8;  // a leading zero means octal
  }
  // Catches a sign, a base prefix or underscores with nothing after them, such as `+`, `0x` or
  // `_`.
  if (digits.empty()) return {};
  uint64_t magnitude = 0;
  bool overflow = false;
  for (const char c : digits) {
    const int digit = ascii::DigitValue(c);
    // One digit too large for the base makes the whole text a non-integer, so `08` and `0b2` end
    // up as strings.
    if (digit >= base) return {};
    // Tests magnitude * base + digit > max in a rearranged form that cannot itself overflow. The
    // loop goes on afterwards because a later character may still show that the text is no
    // integer; the wrapped magnitude is not used.
    if (magnitude >
        (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
      overflow = true;
    }
    magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  constexpr uint64_t kSignedLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  IntegerRead read;
  // The negative range reaches one further than the positive one. Magnitude 2^63 is mapped to
  // min() directly because it does not fit int64_t and so cannot be cast and then negated.
  if (!overflow && negative && magnitude <= kSignedLimit + 1) {
    read.shape = IntegerShape::kSigned;
    read.value = magnitude == kSignedLimit + 1 ? std::numeric_limits<int64_t>::min()
                                               : -static_cast<int64_t>(magnitude);
  } else if (!overflow && !negative && magnitude <= kSignedLimit) {
    read.shape = IntegerShape::kSigned;
    read.value = static_cast<int64_t>(magnitude);
  } else if (!overflow && !negative) {
    read.shape = IntegerShape::kUnsigned;
    read.unsigned_value = magnitude;
  } else if (base == 10) {
    // Also reached by a negative number below the int64 range, such as `-9223372036854775809`,
    // although its magnitude fits uint64.
    read.shape = IntegerShape::kLongDecimal;  // beyond 64 bits: read as a floating-point number
  }
  return read;
}

size_t CountDigits(std::string_view text, size_t from) {
  size_t n = 0;
  while (from + n < text.size() && ascii::IsDigit(text[from + n])) ++n;
  return n;
}

// [+-]? ( "." digits | digits ( "." digits? )? ) ( [eE] [+-]? digits )?, with a fraction or an
// exponent.
bool IsDecimalFloat(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const size_t whole = CountDigits(text, i);
  i += whole;
  bool fraction = false;
  if (i < text.size() && text[i] == '.') {
    fraction = true;
    ++i;
    const size_t part = CountDigits(text, i);
    // Rejects a lone `.` while still allowing `1.` and `.5`.
    if (whole == 0 && part == 0) return false;
    i += part;
  } else if (whole == 0) {
    return false;
  }
  bool exponent = false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const size_t digits = CountDigits(text, i);
    if (digits == 0) return false;
    i += digits;
    exponent = true;
  }
  // Bare digits such as `12` get this far but are refused, since integers belong to ReadInteger.
  // Underscores are not removed for floats, so `1_0.5` stops at the underscore and is refused too.
  return i == text.size() && (fraction || exponent);
}

bool IsSpecialFloat(std::string_view text) {
  // NaN is tested before the sign is stripped because only infinity may carry one: `-.inf` is a
  // float, `+.nan` is not.
  if (IsOneOf(text, {".nan", ".NaN", ".NAN"})) return true;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  return IsOneOf(text, {".inf", ".Inf", ".INF"});
}

bool IsFloatText(std::string_view text) { return IsDecimalFloat(text) || IsSpecialFloat(text); }

// Reads between `min` and `max` digits at `i` into `value`.
bool ReadNumber(std::string_view text, size_t& i, size_t min, size_t max, int& value) {
  // Counts the whole run of digits first, so a run longer than `max` fails instead of being split.
  // On failure `i` and `value` stay unchanged. The callers ask for at most 4 digits, which cannot
  // overflow an int.
  const size_t n = CountDigits(text, i);
  if (n < min || n > max) return false;
  value = 0;
  for (size_t k = 0; k < n; ++k) value = value * 10 + (text[i + k] - '0');
  i += n;
  return true;
}

bool Expect(std::string_view text, size_t& i, char c) {
  if (i >= text.size() || text[i] != c) return false;
  ++i;
  return true;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool IsCalendarDate(int year, int month, int day) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Must come before the table lookup, which month 0 or 13 would take out of bounds.
  if (month < 1 || month > 12 || day < 1) return false;
  const int days = kDays[static_cast<size_t>(month - 1)] + (month == 2 && IsLeapYear(year) ? 1 : 0);
  return day <= days;
}

void SkipBlanks(std::string_view text, size_t& i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
}

// The time part: h:mm:ss[.fraction][[blanks]Z | [blanks](+|-)h[:mm]].
bool IsTimeOfDay(std::string_view text, size_t i) {
  int hour = 0, minute = 0, second = 0;
  if (!ReadNumber(text, i, 1, 2, hour) || !Expect(text, i, ':') || !ReadNumber(text, i, 2, 2, minute) ||
      !Expect(text, i, ':') || !ReadNumber(text, i, 2, 2, second)) {
    return false;
  }
  // Second 60 admits leap seconds, and is accepted at any hour and minute.
  if (hour > 23 || minute > 59 || second > 60) return false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    // No digit is required after the point, so `10:00:00.` passes.
    i += CountDigits(text, i);
  }
  SkipBlanks(text, i);
  if (i == text.size()) return true;
  if (text[i] == 'Z') return i + 1 == text.size();
  if (text[i] != '+' && text[i] != '-') return false;
  ++i;
  int zone_hour = 0, zone_minute = 0;
  if (!ReadNumber(text, i, 1, 2, zone_hour) || zone_hour > 23) return false;
  if (i < text.size() && text[i] == ':') {
    ++i;
    if (!ReadNumber(text, i, 2, 2, zone_minute) || zone_minute > 59) return false;
  }
  return i == text.size();
}

bool IsTimestampText(std::string_view text) {
  size_t i = 0;
  int year = 0, month = 0, day = 0;
  if (!ReadNumber(text, i, 4, 4, year) || !Expect(text, i, '-')) return false;
  const size_t month_at = i;
  if (!ReadNumber(text, i, 1, 2, month) || !Expect(text, i, '-')) return false;
  const size_t day_at = i;
  if (!ReadNumber(text, i, 1, 2, day) || !IsCalendarDate(year, month, day)) return false;
  // month_at to day_at spans the month and its dash, hence 3: `2001-2-3` gives 2 and 1 and is
  // refused, while `2001-02-03` gives 3 and 2.
  if (i == text.size()) return day_at - month_at == 3 && i - day_at == 2;  // a date alone: yyyy-mm-dd
  if (text[i] == 'T' || text[i] == 't') {
    ++i;
  } else if (text[i] == ' ' || text[i] == '\t') {
    SkipBlanks(text, i);
  } else {
    return false;
  }
  return IsTimeOfDay(text, i);
}

ScalarValue Make(ValueKind kind, std::string_view text) {
  ScalarValue value;
  value.kind = kind;
  value.text = std::string(text);
  return value;
}

ScalarValue FromInteger(const IntegerRead& read, std::string_view text) {
  ScalarValue value = Make(ValueKind::kInt, text);
  if (read.shape == IntegerShape::kUnsigned) {
    value.kind = ValueKind::kUint64;
    value.unsigned_integer = read.unsigned_value;
  } else {
    value.integer = read.value;
  }
  return value;
}

int Base64Value(char c) {
  if (ascii::IsUpper(c)) return c - 'A';
  if (ascii::IsLower(c)) return c - 'a' + 26;
  if (ascii::IsDigit(c)) return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with optional padding; line breaks and blanks between characters are ignored.
Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  size_t padding = 0;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int v = Base64Value(c);
    if (v < 0 || padding > 0) return Error::Failure("invalid base64 data");
    // Only the low `count` bits are still pending; older ones drop off the top. `aGVsbG8=` has
    // seven data characters, 42 bits, so five bytes come out and two zero bits remain, which the
    // tail check accepts.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  // Leftover bits must be a clean tail (2 or 4 zero-filled bits) and padding must not overrun.
  if (count == 6 || padding > 2 || (count > 0 && (bits & ((1u << count) - 1)) != 0)) {
    // A count of 6 means one character was left over, too few bits for a byte, as in `a`.
    return Error::Failure("invalid base64 data");
  }
  return out;
}

Error NotA(std::string_view tag, std::string_view text) {
  std::string reason = "cannot read `";
  reason += ShortExcerpt(text);
  reason += "` as ";
  reason += ShortTagName(tag);
  return Error::Failure(std::move(reason));
}

}  // namespace

ScalarValue ResolvePlainScalar(std::string_view text) {
  if (IsNullText(text)) return Make(ValueKind::kNull, text);
  if (IsTrueText(text) || IsFalseText(text)) {
    ScalarValue value = Make(ValueKind::kBool, text);
    value.boolean = IsTrueText(text);
    return value;
  }
  const IntegerRead integer = ReadInteger(text);
  if (integer.shape == IntegerShape::kSigned || integer.shape == IntegerShape::kUnsigned) {
    return FromInteger(integer, text);
  }
  // The long decimal has to be named here because IsFloatText refuses digits without a fraction or
  // an exponent.
  if (integer.shape == IntegerShape::kLongDecimal || IsFloatText(text)) return Make(ValueKind::kFloat, text);
  if (IsTimestampText(text)) return Make(ValueKind::kTimestamp, text);
  return Make(ValueKind::kString, text);
}

ScalarValue ScalarOfKind(ValueKind kind, std::string_view text) {
  // FromInteger chooses between kInt and kUint64 from the text, not from `kind`. Text that fits
  // neither gives kInt with value 0, so callers must pass text that already resolved to an
  // integer.
  if (kind == ValueKind::kInt || kind == ValueKind::kUint64) return FromInteger(ReadInteger(text), text);
  ScalarValue value = Make(kind, text);
  if (kind == ValueKind::kBool) value.boolean = IsTrueText(text);
  return value;
}

Result<ScalarValue> ResolveTaggedScalar(std::string_view tag, std::string_view text) {
  if (tag == "!") return Make(ValueKind::kString, text);
  if (tag.substr(0, kYamlTagPrefix.size()) != kYamlTagPrefix) {
    return Make(ValueKind::kString, text);  // an application's own tag: the text as written
  }
  const std::string_view name = tag.substr(kYamlTagPrefix.size());
  if (name == "str") return Make(ValueKind::kString, text);
  if (name == "null") {
    if (!IsNullText(text)) return NotA(tag, text);
    return Make(ValueKind::kNull, text);
  }
  if (name == "bool") {
    if (!IsTrueText(text) && !IsFalseText(text)) return NotA(tag, text);
    return ResolvePlainScalar(text);
  }
  if (name == "int") {
    const IntegerRead integer = ReadInteger(text);
    // A decimal beyond 64 bits is an error under `!!int`, whereas untagged it becomes a float.
    if (integer.shape != IntegerShape::kSigned && integer.shape != IntegerShape::kUnsigned) {
      return NotA(tag, text);
    }
    return FromInteger(integer, text);
  }
  if (name == "float") {
    // Integer forms count as floats under this tag, hex and octal included, and so does
    // kLongDecimal, since only kNone is refused.
    if (ReadInteger(text).shape == IntegerShape::kNone && !IsFloatText(text)) return NotA(tag, text);
    return Make(ValueKind::kFloat, text);
  }
  if (name == "timestamp") {
    if (!IsTimestampText(text)) return NotA(tag, text);
    return Make(ValueKind::kTimestamp, text);
  }
  if (name == "binary") {
    Result<std::string> bytes = DecodeBase64(text);
    if (!bytes.ok()) return NotA(tag, text);
    return Make(ValueKind::kString, *bytes);
  }
  // Collection tags such as `!!seq` land here, along with other names under the YAML prefix that
  // no branch above handles.
  std::string reason = "cannot read a scalar tagged ";
  reason += ShortTagName(tag);
  return Error::Failure(std::move(reason));
}

std::string ShortExcerpt(std::string_view text) {
  // Characters are counted as UTF-8 sequences, each malformed byte counting as one.
  if (CountCodePoints(text) <= 10) return EscapeControlBytes(text);
  // More than ten characters remain, so seven decodes cannot run past the end. Advancing by
  // decoded length keeps a multi-byte sequence whole, and escaping after the cut keeps an escape
  // from being split.
  size_t cut = 0;
  for (int characters = 0; characters < 7; ++characters) cut += DecodeUtf8(text.substr(cut)).length;
  return EscapeControlBytes(text.substr(0, cut)) + "...";
}

std::string EscapeControlBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const DecodedCodePoint decoded = DecodeUtf8(text);
    const char32_t c = decoded.code_point;
    if (c == kInvalidCodePoint) {
      AppendHexEscape(out, 'x', 2, static_cast<unsigned char>(text.front()));
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      // Writes the code point, not its bytes: U+0085, two bytes in UTF-8, becomes the single
      // escape `\x85`.
      AppendHexEscape(out, 'x', 2, static_cast<uint32_t>(c));
    } else {
      out.append(text.substr(0, decoded.length));
    }
    text.remove_prefix(decoded.length);
  }
  return out;
}

std::string ShortTagName(std::string_view tag) {
  if (tag.substr(0, kYamlTagPrefix.size()) == kYamlTagPrefix) {
    return "!!" + std::string(tag.substr(kYamlTagPrefix.size()));
  }
  return std::string(tag);
}

}  // namespace kv::config
