// Feeds one input to the chunked body reader whole and byte by byte; the outcome, the bytes
// consumed and the data handed to the sink must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/http/wire/request_parser.h"

using Step = kv::http::ChunkedBodyReader::Step;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  kv::http::ChunkedBodyReader whole_reader;
  std::string whole_body;
  const Step whole = whole_reader.Feed(input, &whole_body);

  kv::http::ChunkedBodyReader split_reader;
  std::string split_body;
  Step split;
  size_t split_consumed = 0;
  for (size_t at = 0; at < size; ++at) {
    split = split_reader.Feed(input.substr(at, 1), &split_body);
    split_consumed += split.consumed;
    if (split.kind != Step::Kind::kNeedMore) break;
  }
  if (size == 0) split = split_reader.Feed(input, &split_body);

  if (split.kind != whole.kind || split_consumed != whole.consumed || split.status != whole.status ||
      split.description != whole.description || split_body != whole_body ||
      split_reader.data_bytes() != whole_reader.data_bytes() ||
      whole_body.size() != whole_reader.data_bytes() || whole_reader.data_bytes() > kv::http::kMaxBodyBytes ||
      whole.consumed > size) {
    std::abort();
  }
  return 0;
}
