// Log value quoting: whatever the bytes, the written value is bare only when allowed, otherwise a
// quoted text that is valid UTF-8, holds no raw control byte and reads back to the same bytes.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/utils/log_format.h"
#include "pkg/utils/log_value.h"

namespace {

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  Check(false);  // escapes use lower-case hex only
  return 0;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  Check(cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF));
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads a quoted value back to its bytes; traps on anything the quoting must never produce.
std::string Unquote(std::string_view quoted) {
  Check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  std::string_view in = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    Check(in[i] != '"');
    if (in[i] != '\\') {
      out += in[i];
      continue;
    }
    Check(++i < in.size());
    const std::string_view shorts = "abfnrtv";
    if (const auto at = shorts.find(in[i]); at != std::string_view::npos) {
      out += "\a\b\f\n\r\t\v"[at];
    } else if (in[i] == '"' || in[i] == '\\') {
      out += in[i];
    } else {
      const size_t digits = in[i] == 'x' ? 2 : in[i] == 'u' ? 4 : in[i] == 'U' ? 8 : 0;
      Check(digits != 0 && i + digits < in.size());
      uint32_t value = 0;
      for (size_t d = 1; d <= digits; ++d) value = value * 16 + static_cast<uint32_t>(Hex(in[i + d]));
      if (digits == 2) {
        out += static_cast<char>(value);
      } else {
        AppendUtf8(out, value);
      }
      i += digits;
    }
  }
  return out;
}

// An independent check that `text` is well-formed UTF-8 (shortest forms, no surrogates).
bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    uint32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string written;
  kv::utils::AppendLogValue(written, input);
  if (kv::utils::IsBareLogValue(input)) {
    Check(written == input);
    for (char c : input)
      Check(std::isalnum(static_cast<unsigned char>(c)) ||
            std::string_view("-._/@^+").find(c) != std::string_view::npos);
    return 0;
  }
  Check(IsValidUtf8(written));
  for (char c : written) Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  Check(Unquote(written) == input);

  // A record whose message and value are these bytes stays one line.
  std::string line;
  kv::utils::AppendKeyValueRecord(line, 0, kv::utils::kInfoLevel, input, {{"v", std::string(input)}});
  Check(line.find('\n') == line.size() - 1);
  return 0;
}
