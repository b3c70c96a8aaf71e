/*
 * Turns a document's bytes into UTF-8 text, in two stages. The leading bytes first settle the unit
 * width, the byte order and how many mark bytes to skip. UTF-8 input is then returned as it came,
 * with no copy and no validation here. Other input goes through a decoder that joins units into
 * code points and appends them to the caller's storage, stopping at the first bad unit.
 */
#include "pkg/config/yaml_encoding.h"

#include <cstdint>

#include "pkg/base/quote.h"

namespace kv::config {
namespace {

enum class Encoding { kUtf8, kUtf16Be, kUtf16Le, kUtf32Be, kUtf32Le };

// Past the end it gives 0xAA, which is neither zero nor a byte of any mark, so a short input
// matches no pattern by accident.
uint8_t At(std::string_view bytes, size_t i) {
  return i < bytes.size() ? static_cast<uint8_t>(bytes[i]) : 0xAA;
}

// YAML 1.2, 5.2: the first bytes decide. Without a byte order mark, the stream must begin with
// an ASCII character, whose zero bytes show the width and the order.
Encoding Detect(std::string_view b, size_t& bom) {
  bom = 0;
  if (b.size() >= 4 && At(b, 0) == 0 && At(b, 1) == 0 && At(b, 2) == 0xFE && At(b, 3) == 0xFF) {
    bom = 4;
    return Encoding::kUtf32Be;
  }
  if (b.size() >= 4 && At(b, 0) == 0 && At(b, 1) == 0 && At(b, 2) == 0) return Encoding::kUtf32Be;
  // Must precede the UTF-16 tests: FF FE 00 00 also starts with the UTF-16 little-endian mark FF
  // FE.
  if (b.size() >= 4 && At(b, 0) == 0xFF && At(b, 1) == 0xFE && At(b, 2) == 0 && At(b, 3) == 0) {
    bom = 4;
    return Encoding::kUtf32Le;
  }
  if (b.size() >= 4 && At(b, 1) == 0 && At(b, 2) == 0 && At(b, 3) == 0) return Encoding::kUtf32Le;
  if (b.size() >= 2 && At(b, 0) == 0xFE && At(b, 1) == 0xFF) {
    bom = 2;
    return Encoding::kUtf16Be;
  }
  if (b.size() >= 2 && At(b, 0) == 0) return Encoding::kUtf16Be;
  if (b.size() >= 2 && At(b, 0) == 0xFF && At(b, 1) == 0xFE) {
    bom = 2;
    return Encoding::kUtf16Le;
  }
  if (b.size() >= 2 && At(b, 1) == 0) return Encoding::kUtf16Le;
  return Encoding::kUtf8;
}

// Expects a code point that Run has already checked: no surrogate, at most 0x10FFFF. For example,
// 0x20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Reads code units of `width` bytes in the given order and decodes them into `out`.
class Decoder {
 public:
  Decoder(std::string_view bytes, size_t width, bool big_endian, std::string& out)
      : bytes_(bytes), width_(width), big_endian_(big_endian), out_(out) {}

  Error Run(size_t from) {
    for (size_t at = from; at < bytes_.size();) {
      if (bytes_.size() - at < width_) return Invalid(Unit(at, bytes_.size() - at));
      const uint32_t unit = Unit(at, width_);
      at += width_;
      char32_t c = unit;
      if (width_ == 2 && unit >= 0xD800 && unit <= 0xDBFF) {
        // A missing second half reads as 0, which lies outside the low surrogate range and so
        // fails below.
        const uint32_t low = bytes_.size() - at >= 2 ? Unit(at, 2) : 0;
        if (low < 0xDC00 || low > 0xDFFF) return Invalid(unit);
        at += 2;
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        c = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      } else if ((unit >= 0xD800 && unit <= 0xDFFF) || unit > 0x10FFFF) {
        return Invalid(unit);
      }
      if (c == '\n') ++line_;
      AppendUtf8(out_, c);
    }
    return Error();
  }

 private:
  uint32_t Unit(size_t at, size_t size) const {
    uint32_t value = 0;
    for (size_t i = 0; i < size; ++i) {
      const uint32_t byte = static_cast<uint8_t>(bytes_[at + i]);
      // Big-endian shifts count from the full width, so a cut-off unit keeps its bytes in their
      // high places: a lone D8 reads as 0xD800.
      value |= big_endian_ ? byte << (8 * (width_ - 1 - i)) : byte << (8 * i);
    }
    return value;
  }

  Error Invalid(uint32_t unit) const {
    std::string text = "yaml: line " + std::to_string(line_) +
                       (width_ == 2 ? ": invalid UTF-16" : ": invalid UTF-32") + " code unit ";
    AppendHexEscape(text, width_ == 2 ? 'u' : 'U', static_cast<int>(2 * width_), unit);
    return Error::Failure(std::move(text));
  }

  std::string_view bytes_;
  size_t width_;
  bool big_endian_;
  std::string& out_;
  int line_ = 1;
};

}  // namespace

Result<std::string_view> DocumentAsUtf8(std::string_view bytes, std::string& storage) {
  size_t bom = 0;
  const Encoding encoding = Detect(bytes, bom);
  if (encoding == Encoding::kUtf8) return bytes;
  const bool wide = encoding == Encoding::kUtf32Be || encoding == Encoding::kUtf32Le;
  const bool big = encoding == Encoding::kUtf16Be || encoding == Encoding::kUtf32Be;
  storage.clear();
  // Enough for the worst case: a two-byte unit grows to at most three bytes, while a surrogate
  // pair or a four-byte unit needs at most four.
  storage.reserve(wide ? bytes.size() : bytes.size() / 2 * 3);
  Decoder decoder(bytes, wide ? 4 : 2, big, storage);
  if (Error error = decoder.Run(bom)) return error;
  // The view points into `storage`, so it holds only while the caller leaves that string alive and
  // unchanged.
  return std::string_view(storage);
}

}  // namespace kv::config
