// Small UTF-8 helpers shared by the quoting and the log formatter. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kv {

// One step of decoding: the code point at the front of the text and the bytes it took. A byte
// that does not start a valid, shortest-form sequence of a scalar value (no surrogates, at most
// U+10FFFF) decodes as kInvalidCodePoint with a length of 1.
struct DecodedCodePoint {
  char32_t code_point;
  size_t length;
};
inline constexpr char32_t kInvalidCodePoint = 0xFFFFFFFF;

// Decodes the first code point of `text`, which must not be empty.
DecodedCodePoint DecodeUtf8(std::string_view text);

// The number of code points in `text`, each invalid byte counting as one.
size_t CountCodePoints(std::string_view text);

}  // namespace kv
