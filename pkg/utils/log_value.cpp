#include "pkg/utils/log_value.h"

#include <utf8proc.h>

#include "pkg/utils/utf8.h"

namespace kv::utils {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool IsBareByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '/': case '@': case '^': case '+':
      return true;
    default:
      return false;
  }
}

// Letters, marks, numbers, punctuation and symbols; the only printable separator is the ASCII
// space, so no-break and other wide spaces are escaped and stay visible.
bool IsPrintable(char32_t code_point) {
  if (code_point == ' ') return true;
  const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(code_point));
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

void AppendHex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexDigits[(value >> shift) & 0xF];
}

// The short escape of a control byte, or 0 when it has none.
char ShortEscape(unsigned char c) {
  switch (c) {
    case '\a': return 'a';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\v': return 'v';
    default: return 0;
  }
}

void AppendAsciiQuoted(std::string& out, unsigned char c) {
  if (c == '"' || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
  } else if (c >= 0x20 && c < 0x7F) {
    out += static_cast<char>(c);
  } else if (char letter = ShortEscape(c); letter != 0) {
    out += '\\';
    out += letter;
  } else {
    out += "\\x";
    AppendHex(out, c, 2);
  }
}

}  // namespace

bool IsBareLogValue(std::string_view text) {
  for (char c : text) {
    if (!IsBareByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    const auto lead = static_cast<unsigned char>(text.front());
    if (lead < 0x80) {
      AppendAsciiQuoted(out, lead);
      text.remove_prefix(1);
      continue;
    }
    const DecodedCodePoint decoded = DecodeUtf8(text);
    if (decoded.code_point == kInvalidCodePoint) {
      out += "\\x";
      AppendHex(out, lead, 2);
    } else if (IsPrintable(decoded.code_point)) {
      out.append(text.data(), decoded.length);
    } else if (decoded.code_point <= 0xFFFF) {
      out += "\\u";
      AppendHex(out, decoded.code_point, 4);
    } else {
      out += "\\U";
      AppendHex(out, decoded.code_point, 8);
    }
    text.remove_prefix(decoded.length);
  }
  out += '"';
}

void AppendLogValue(std::string& out, std::string_view text) {
  if (IsBareLogValue(text)) {
    out.append(text);
  } else {
    AppendQuoted(out, text);
  }
}

}  // namespace kv::utils
