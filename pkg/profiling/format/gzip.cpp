/*
 * Wraps zlib's streaming calls for whole buffers in memory. Compression sizes its output up front
 * and runs in one step, while decompression can't know the size and collects chunks until the
 * input ends, fails or grows past the caller's limit.
 */
#include "pkg/profiling/format/gzip.h"

#include <zlib.h>

namespace kv::profiling {
namespace {

// zlib's window-bits value asking for a gzip header and trailer.
constexpr int kGzipWindowBits = 15 + 16;

}  // namespace

std::string GzipCompress(std::string_view data) {
  z_stream stream{};
  // deflateInit2 only fails on bad parameters or out of memory; both are programming errors here.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return std::string();
  }
  // Sized from deflateBound so that the single Z_FINISH call below can complete; without enough
  // room it would not reach Z_STREAM_END, and the result would be empty.
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  out.resize(rc == Z_STREAM_END ? stream.total_out : 0);
  deflateEnd(&stream);
  return out;
}

bool LooksGzipped(std::string_view data) {
  return data.size() >= 2 && static_cast<uint8_t>(data[0]) == 0x1f && static_cast<uint8_t>(data[1]) == 0x8b;
}

Result<std::string> GzipDecompress(std::string_view data, size_t max_output) {
  z_stream stream{};
  if (inflateInit2(&stream, kGzipWindowBits) != Z_OK) return Error::Failure("gzip: init failed");
  std::string out;
  char chunk[16384];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (true) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    rc = inflate(&stream, Z_NO_FLUSH);
    // Truncated or empty input ends here too: with nothing left to read, inflate reports
    // Z_BUF_ERROR.
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(chunk, sizeof chunk - stream.avail_out);
    // Checked after each chunk, so the buffer passes the limit by at most 16384 bytes before the
    // call fails.
    if (out.size() > max_output) {
      inflateEnd(&stream);
      return Error::Failure("gzip: decompressed data too large");
    }
    if (rc == Z_STREAM_END) {
      // Concatenated members decode as one stream.
      if (stream.avail_in == 0) break;
      // Keeps the input position, so decoding continues at the next member's header.
      if (inflateReset(&stream) != Z_OK) break;
    }
  }
  inflateEnd(&stream);
  if (rc != Z_STREAM_END) return Error::Failure("gzip: corrupt or truncated data");
  return out;
}

}  // namespace kv::profiling
