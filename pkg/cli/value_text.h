// Value texts: the one place that decides how option values are written and read.
//
// Argument reading, the environment fallback and FlagValues::Assign all read values through these
// functions, so an integer or boolean means the same wherever it comes from. Pure functions over
// text; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/cli/option.h"

namespace kv::cli {

// The bare reasons a value text is rejected for.
inline constexpr std::string_view kParseError = "parse error";
inline constexpr std::string_view kOutOfRange = "value out of range";

// Reads a 64-bit signed integer: optional "+" or "-"; then "0x"/"0X" hexadecimal, "0o"/"0O" octal,
// "0b"/"0B" binary, a leading "0" for octal, or decimal digits. An underscore may stand between two
// digits or right after a base prefix; no blanks anywhere. Fails with kParseError (kind kInvalid)
// for a text that is not an integer and with kOutOfRange (kind kOutOfRange) for an integer beyond
// the 64-bit signed range.
Result<int64_t> ParseInteger(std::string_view text);

// "1", "t", "T", "true", "TRUE", "True" are true; "0", "f", "F", "false", "FALSE", "False" are
// false; every other text is not a boolean (nullopt).
std::optional<bool> ParseBoolean(std::string_view text);

// "true" or "false".
std::string_view BooleanText(bool value);

// Reads `text` as a value of `kind`, as the command line would, and returns the text the value is
// kept as: an integer in decimal, a boolean as "true"/"false", a text unchanged. Fails with the
// bare reason and its kind, as ParseInteger does.
Result<std::string> ReadValue(OptionKind kind, std::string_view text);

// The kind's word in messages: "string", "int" or "bool".
std::string_view KindWord(OptionKind kind);

}  // namespace kv::cli
