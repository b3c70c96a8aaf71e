// The symbol lookup of the profiling endpoints: code addresses in, function names out. Pure
// functions; the name lookup is passed in, so any thread may call them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace kv::profiling {

// Reads one address word as an unsigned 64-bit integer whose base is given by its prefix: "0x"
// hexadecimal, "0o" or a leading "0" octal, "0b" binary, none decimal (prefix letters in either
// case). Nothing for an empty word, a digit outside the base, or a value beyond 64 bits.
std::optional<uint64_t> ParseAddressWord(std::string_view word);

using FunctionLookup = std::function<std::optional<std::string>(uint64_t)>;

// The whole answer: "num_symbols: 1\n", then "0x<hex> <name>\n" for each "+"-separated word of
// `input` that reads as a non-zero address inside a known function. When `read_error` is set the
// input ended early: its last, possibly cut, word is not looked up and "reading request: <error>\n"
// ends the answer.
std::string SymbolAnswer(std::string_view input, const Error& read_error, const FunctionLookup& lookup);

}  // namespace kv::profiling
