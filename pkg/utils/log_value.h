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

// Appends `text` bare when IsBareLogValue allows it, quoted by kv::AppendQuoted otherwise.
void AppendLogValue(std::string& out, std::string_view text);

}  // namespace kv::utils
