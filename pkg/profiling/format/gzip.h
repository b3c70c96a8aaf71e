// gzip compression for profile messages (zlib). Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace kv::profiling {

// A complete gzip member holding `data`.
std::string GzipCompress(std::string_view data);
// True when `data` starts with the gzip magic bytes.
bool LooksGzipped(std::string_view data);
// Inflates one or more gzip members. Fails on corrupt input or when the output would exceed
// `max_output` bytes (a bound against decompression bombs).
Result<std::string> GzipDecompress(std::string_view data, size_t max_output);

}  // namespace kv::profiling
