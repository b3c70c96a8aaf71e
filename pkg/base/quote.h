// Quoting of texts in messages and log lines, and the backslash escapes that quoted texts share.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

// Appends `text` between double quotes: `"` and `\` get a backslash; \a \b \f \n \r \t \v; other
// bytes below 32, 127 and bytes that are not part of valid UTF-8 as \xNN; other non-printable
// characters as \uNNNN or \UNNNNNNNN (lower-case hex). Printable characters (Unicode letters,
// marks, numbers, punctuation, symbols, and the ASCII space) are copied unchanged, so a no-break
// or zero-width space stays visible.
void AppendQuoted(std::string& out, std::string_view text);

// `text` quoted as AppendQuoted does it: "a\"b" for a"b, "\u00a0" for a no-break space.
std::string Quote(std::string_view text);

// Appends the named escape of `c` and returns true; false, appending nothing, when `c` has none.
bool AppendNamedEscape(std::string& out, uint32_t c);

// Appends a backslash, `letter` and the `digits` low-order lower-case hexadecimal digits of
// `value`: \x41 for ('x', 2, 0x41), \u00a0 for ('u', 4, 0xa0).
void AppendHexEscape(std::string& out, char letter, int digits, uint32_t value);

}  // namespace kv
