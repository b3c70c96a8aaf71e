// Reading the query parameters of the profiling endpoints. Pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv::profiling {

// The first value of `key` in a raw query ("a=1&b=2"), percent-escapes and "+" decoded; nothing
// when the key is absent. A key without "=" has the empty value.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);

// A decimal integer with an optional sign; nothing when unreadable or out of the 64-bit range.
std::optional<int64_t> ParseDecimal(std::string_view text);

// A decimal number of seconds, fractions and exponents allowed; nothing when unreadable or NaN.
// A value too large to hold (or "inf") is infinity.
std::optional<double> ParseFractionalSeconds(std::string_view text);

// The longest wait a request can ask for; longer ones are cut to it (about a century) so that
// deadlines never overflow the clock.
inline constexpr std::chrono::nanoseconds kLongestWait = std::chrono::hours(24 * 365 * 100);

std::chrono::nanoseconds WholeSeconds(int64_t seconds);
std::chrono::nanoseconds FractionalSeconds(double seconds);

}  // namespace kv::profiling
