// Log value text: how a field value (or any text) is written in a log line.
//
// A text is written bare when it is empty or made only of ASCII letters, digits and - . _ / @ ^ +;
// otherwise it is written between double quotes with backslash escapes, so a line stays one line
// and every byte of the original can be told from the output. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kv::utils {

// True when `text` may be written without quotes.
bool IsBareLogValue(std::string_view text);

// Appends `text` quoted: `"` and `\` get a backslash; \a \b \f \n \r \t \v; other bytes below 32,
// 127 and bytes that are not part of valid UTF-8 as \xNN; other non-printable characters as \uNNNN
// or \UNNNNNNNN (lower-case hex). Printable characters (Unicode letters, marks, numbers,
// punctuation, symbols, and the ASCII space) are copied unchanged.
void AppendQuoted(std::string& out, std::string_view text);

// Appends `text` bare when IsBareLogValue allows it, quoted otherwise.
void AppendLogValue(std::string& out, std::string_view text);

}  // namespace kv::utils
