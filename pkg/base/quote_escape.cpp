/*
 * Writes the two kinds of backslash escape, named and hexadecimal; the named form reports whether
 * it applied, so a caller can fall back to hex.
 */
#include "pkg/base/quote_escape.h"

namespace kv {

bool AppendNamedEscape(std::string& out, uint32_t c) {
  const char* escape = nullptr;
  switch (c) {
    case '\a': escape = "\\a"; break;
    case '\b': escape = "\\b"; break;
    case '\f': escape = "\\f"; break;
    case '\n': escape = "\\n"; break;
    case '\r': escape = "\\r"; break;
    case '\t': escape = "\\t"; break;
    case '\v': escape = "\\v"; break;
    case '"': escape = "\\\""; break;
    case '\\': escape = "\\\\"; break;
    default: return false;
  }
  out += escape;
  return true;
}

void AppendHexEscape(std::string& out, char letter, int digits, uint32_t value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += letter;
  // Highest digit first, leading zeros kept: 4 digits of 0xa0 take shifts 12, 8, 4 and 0 and give
  // 00a0.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xf];
}

}  // namespace kv
