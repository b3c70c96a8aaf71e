/*
 * Decodes UTF-8 strictly: the lead byte fixes the length, its payload bits and the smallest value
 * allowed, and the result is range-checked at the end. Counting repeats that step, and terminates
 * because a decoded length is at least 1.
 */
#include "pkg/base/utf8.h"

namespace kv {
namespace {

constexpr DecodedCodePoint kInvalid{kInvalidCodePoint, 1};

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

DecodedCodePoint DecodeUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char lead = bytes[0];
  if (lead < 0x80) return {lead, 1};
  size_t length;
  char32_t code_point;
  char32_t smallest;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code_point = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code_point = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code_point = lead & 0x07, smallest = 0x10000;
  } else {
    return kInvalid;
  }
  // Must precede the loop, which reads up to bytes[length - 1].
  if (text.size() < length) return kInvalid;
  for (size_t i = 1; i < length; ++i) {
    if (!IsContinuation(bytes[i])) return kInvalid;
    // E2 82 AC goes from 0x2 to 0x82 to 0x20AC, six bits per continuation byte.
    code_point = (code_point << 6) | (bytes[i] & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
  if (code_point < smallest || code_point > 0x10FFFF) return kInvalid;
  if (code_point >= 0xD800 && code_point <= 0xDFFF) return kInvalid;
  return {code_point, length};
}

size_t CountCodePoints(std::string_view text) {
  size_t count = 0;
  while (!text.empty()) {
    text.remove_prefix(DecodeUtf8(text).length);
    ++count;
  }
  return count;
}

}  // namespace kv
