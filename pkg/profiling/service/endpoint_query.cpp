/*
 * Picks single parameters out of a raw query string and turns their text into wait times. The
 * lookup yields decoded text, the parsers make a number of such text or refuse it, and the two
 * conversions clamp a number to the range from zero to kLongestWait. No state is shared between
 * calls.
 */
#include "pkg/profiling/service/endpoint_query.h"

#include <charconv>
#include <cmath>

#include "pkg/base/ascii.h"

namespace kv::profiling {
namespace {

// Form decoding: "+" is a blank and "%XX" a byte; a malformed escape is kept as it stands.
std::string DecodeComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && ascii::IsHexDigit(text[i + 1]) &&
               ascii::IsHexDigit(text[i + 2])) {
      out += static_cast<char>(ascii::HexValue(text[i + 1]) * 16 + ascii::HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Splits at "&" and "=" before decoding, so an escaped separator stays inside its name or value:
// "a=x%26b" yields "x&b" for the key "a". Names are decoded too before they are compared.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(pos, end - pos);
    size_t equals = pair.find('=');
    std::string_view name = pair.substr(0, equals);
    std::string_view value = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    if (!pair.empty() && DecodeComponent(name) == key) return DecodeComponent(value);
    pos = end + 1;
  }
  return std::nullopt;
}

// from_chars takes a leading minus but no plus, so the plus is stripped first. "+-5" is refused,
// since without its plus it would pass as -5.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end must be reached, so trailing text as in "30s" is refused.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> ParseFractionalSeconds(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out of range means a value too large or too small to hold: too large waits the longest.
  if (ec == std::errc::result_out_of_range && end == text.data() + text.size()) {
    return text.starts_with('-') ? -1.0 : HUGE_VAL;
  }
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (std::isnan(value)) return std::nullopt;
  return value;
}

std::chrono::nanoseconds WholeSeconds(int64_t seconds) {
  if (seconds <= 0) return std::chrono::nanoseconds(0);
  // Compared in seconds, because converting a huge count to nanoseconds first could overflow.
  if (seconds >= std::chrono::duration_cast<std::chrono::seconds>(kLongestWait).count()) return kLongestWait;
  return std::chrono::seconds(seconds);
}

std::chrono::nanoseconds FractionalSeconds(double seconds) {
  // Written as a negation so that NaN gives zero as well.
  if (!(seconds > 0)) return std::chrono::nanoseconds(0);
  double nanos = seconds * 1e9;
  // The cap comes before the cast, as converting infinity to an integer is undefined.
  if (nanos >= static_cast<double>(kLongestWait.count())) return kLongestWait;
  return std::chrono::nanoseconds(static_cast<int64_t>(nanos));
}

}  // namespace kv::profiling
