// The value of one digit of a number written in any base up to 36 (0-9, then a-z or A-Z); 99 for
// a character that is no digit, so that `DigitValue(c) >= base` refuses it in every base.
#pragma once

namespace kv {

constexpr int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace kv
