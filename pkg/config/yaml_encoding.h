// The bytes of a configuration document as UTF-8, whichever of the encodings YAML 1.2 (5.2)
// allows they are written in: UTF-32 or UTF-16, big- or little-endian, told by a byte order mark
// or, without one, by where the NUL bytes of an ASCII first character fall; UTF-8 otherwise.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace kv::config {

// `bytes` themselves when they are UTF-8 (a byte order mark left for the reader, which knows
// it); else `storage`, filled with the text converted to UTF-8 without its byte order mark.
// Line feeds are kept one for one, so lines count the same in either form. A code unit that
// cannot be decoded (an unpaired surrogate, a value past U+10FFFF, a unit cut off at the end)
// fails with "yaml: line N: invalid UTF-16 code unit \xd800" or the UTF-32 kind of it.
Result<std::string_view> DocumentAsUtf8(std::string_view bytes, std::string& storage);

}  // namespace kv::config
