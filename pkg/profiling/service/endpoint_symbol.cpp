/*
 * Turns a "+"-separated list of code addresses into a text answer, with a line for each address
 * the caller's lookup can name. Unreadable words, zero and unknown addresses are skipped without a
 * message, so one bad word doesn't spoil the rest.
 */
#include "pkg/profiling/service/endpoint_symbol.h"

#include <fmt/format.h>

#include "pkg/base/ascii.h"

namespace kv::profiling {

std::optional<uint64_t> ParseAddressWord(std::string_view word) {
  uint64_t base = 10;
  // A lone "0" has no prefix to strip and reads as decimal zero, while "010" is octal and gives 8.
  if (word.size() > 1 && word[0] == '0') {
    char prefix = word[1];
    if (prefix == 'x' || prefix == 'X') {
      base = 16;
      word.remove_prefix(2);
    } else if (prefix == 'o' || prefix == 'O') {
      base = 8;
      word.remove_prefix(2);
    } else if (prefix == 'b' || prefix == 'B') {
      base = 2;
      word.remove_prefix(2);
    } else {
      base = 8;
      word.remove_prefix(1);
    }
  }
  if (word.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : word) {
    auto digit = static_cast<uint64_t>(ascii::DigitValue(c));
    if (digit >= base) return std::nullopt;
    // Checked before multiplying, because unsigned arithmetic would wrap unnoticed and yield a
    // different address.
    if (value > (UINT64_MAX - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

std::string SymbolAnswer(std::string_view input, const Error& read_error, const FunctionLookup& lookup) {
  std::string answer = "num_symbols: 1\n";
  size_t pos = 0;
  while (pos <= input.size()) {
    size_t end = input.find('+', pos);
    bool last = end == std::string_view::npos;
    if (last) end = input.size();
    // A word cut short by a failed read may name a different address; leave it out.
    if (last && read_error) break;
    std::optional<uint64_t> address = ParseAddressWord(input.substr(pos, end - pos));
    if (address && *address != 0) {
      if (std::optional<std::string> name = lookup(*address)) {
        answer += fmt::format("{:#x} {}\n", *address, *name);
      }
    }
    // After the last word this lands one past the input's size, which ends the loop.
    pos = end + 1;
  }
  if (read_error) answer += fmt::format("reading request: {}\n", read_error.message());
  return answer;
}

}  // namespace kv::profiling
