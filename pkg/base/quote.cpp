/*
 * Renders text as a double-quoted string. AppendQuoted walks the input one decoded code point at a
 * time, and AppendQuotedCodePoint tries a named escape, then an unchanged copy, then a hex escape.
 * That order matters: the quote and the backslash are printable and would otherwise be copied
 * bare.
 */
#include "pkg/base/quote.h"

#include <utf8proc.h>

#include "pkg/base/utf8.h"

namespace kv {
namespace {

// Letters, marks, numbers, punctuation and symbols; the only printable separator is the ASCII
// space.
bool IsPrintable(char32_t code_point) {
  if (code_point == ' ') return true;
  const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(code_point));
  // Relies on the order of utf8proc's categories: unassigned comes before LU, while separators,
  // controls, format characters, surrogates and private use come after SO.
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

void AppendQuotedCodePoint(std::string& out, std::string_view encoded, char32_t code_point) {
  if (AppendNamedEscape(out, code_point)) return;
  if (IsPrintable(code_point)) {
    out.append(encoded);
  } else if (code_point < 0x80) {
    // Two digits are enough below 0x80: DEL comes out as \x7f.
    AppendHexEscape(out, 'x', 2, code_point);
  } else if (code_point <= 0xFFFF) {
    AppendHexEscape(out, 'u', 4, code_point);
  } else {
    AppendHexEscape(out, 'U', 8, code_point);
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    const DecodedCodePoint decoded = DecodeUtf8(text);
    if (decoded.code_point == kInvalidCodePoint) {
      // A byte that starts no valid UTF-8 sequence is shown by its value.
      AppendHexEscape(out, 'x', 2, static_cast<unsigned char>(text.front()));
    } else {
      AppendQuotedCodePoint(out, text.substr(0, decoded.length), decoded.code_point);
    }
    // The loop ends only because each step removes at least one byte; for an invalid sequence the
    // length has to be 1, as just the front byte was shown.
    text.remove_prefix(decoded.length);
  }
  out += '"';
}

std::string Quote(std::string_view text) {
  std::string out;
  // Exact when nothing needs escaping; escapes make the string grow past it.
  out.reserve(text.size() + 2);
  AppendQuoted(out, text);
  return out;
}

bool AppendNamedEscape(std::string& out, uint32_t c) {
  const char* escape = nullptr;
  switch (c) {
    case '\a':
      escape = "\\a";
      break;
    case '\b':
      escape = "\\b";
      break;
    case '\f':
      escape = "\\f";
      break;
    case '\n':
      escape = "\\n";
      break;
    case '\r':
      escape = "\\r";
      break;
    case '\t':
      escape = "\\t";
      break;
    case '\v':
      escape = "\\v";
      break;
    case '"':
      escape = "\\\"";
      break;
    case '\\':
      escape = "\\\\";
      break;
    default:
      return false;
  }
  out += escape;
  return true;
}

void AppendHexEscape(std::string& out, char letter, int digits, uint32_t value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += letter;
  // Goes from the highest digit down: for 4 digits of 0xa0 the shifts 12, 8, 4 and 0 give "00a0".
  // Bits above the requested digits are dropped, and digits may be at most 8, or the shift would
  // exceed the 32-bit value.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xf];
}

}  // namespace kv
