// The backslash escapes that quoted texts share, whatever they count as printable: the named
// escapes of C (\a \b \f \n \r \t \v) with \" and \\, and hexadecimal escapes of a value.
#pragma once

#include <cstdint>
#include <string>

namespace kv {

// Appends the named escape of `c` and returns true; false, appending nothing, when `c` has none.
bool AppendNamedEscape(std::string& out, uint32_t c);

// Appends a backslash, `letter` and the `digits` low-order lower-case hexadecimal digits of
// `value`: \x41 for ('x', 2, 0x41), \u00a0 for ('u', 4, 0xa0).
void AppendHexEscape(std::string& out, char letter, int digits, uint32_t value);

}  // namespace kv
