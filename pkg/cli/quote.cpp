#include "pkg/cli/quote.h"

#include <utf8proc.h>

#include "pkg/base/quote_escape.h"

namespace kv::cli {
namespace {

// Letters, marks, numbers, punctuation, symbols and the ASCII blank; other spaces, controls,
// format characters and unassigned code points are escaped.
bool Printable(utf8proc_int32_t cp) {
  // The blank is a space separator, a category the switch below turns down, so it needs its own
  // test.
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void AppendCodePoint(std::string& out, utf8proc_int32_t cp) {
  const auto value = static_cast<uint32_t>(cp);
  // Must come first: a double quote and a backslash are punctuation, so the printable branch would
  // copy them bare.
  if (AppendNamedEscape(out, value)) return;
  if (cp < 0x80 && !Printable(cp)) {
    AppendHexEscape(out, 'x', 2, value);
  } else if (!Printable(cp)) {
    if (value < 0x10000) {
      AppendHexEscape(out, 'u', 4, value);
    } else {
      AppendHexEscape(out, 'U', 8, value);
    }
  } else {
    // Four bytes hold the longest UTF-8 sequence.
    utf8proc_uint8_t bytes[4];
    const utf8proc_ssize_t n = utf8proc_encode_char(cp, bytes);
    out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // Moving on by a single byte keeps the loop advancing and lets decoding pick up at the next
    // valid sequence.
    if (n <= 0) {
      // A byte that starts no valid UTF-8 sequence is shown by its value.
      AppendHexEscape(out, 'x', 2, *p);
      ++p;
      --left;
      continue;
    }
    AppendCodePoint(out, cp);
    p += n;
    left -= n;
  }
  out += '"';
  return out;
}

}  // namespace kv::cli
