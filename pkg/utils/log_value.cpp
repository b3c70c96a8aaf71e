/*
 * Looks at the text byte by byte: the first byte outside the bare set sends the whole text to
 * AppendQuoted. An empty text has none, so nothing is appended.
 */
#include "pkg/utils/log_value.h"

#include "pkg/base/ascii.h"
#include "pkg/base/quote.h"

namespace kv::utils {
namespace {

bool IsBareByte(unsigned char c) {
  // Bytes from 0x80 up are not ASCII, so accented text gets quoted.
  if (ascii::IsAlnum(static_cast<char>(c))) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '/':
    case '@':
    case '^':
    case '+':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsBareLogValue(std::string_view text) {
  for (char c : text) {
    if (!IsBareByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

void AppendLogValue(std::string& out, std::string_view text) {
  if (IsBareLogValue(text)) {
    out.append(text);
  } else {
    AppendQuoted(out, text);
  }
}

}  // namespace kv::utils
