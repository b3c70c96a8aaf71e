// Quoting of texts in messages: between double quotes, with a backslash before a double quote or
// a backslash, control and other non-printable characters written as backslash escapes, and
// printable non-ASCII characters kept as they are. Pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kv::cli {

// "a\"b" for a"b; "\n" for a line feed; "\x00" for a NUL byte; "\u00a0" for a no-break space;
// "\xff" for a byte that is not part of valid UTF-8.
std::string Quote(std::string_view text);

}  // namespace kv::cli
