// Feeds one input to the head parser whole and byte by byte; both must agree, and a finished
// head must lie inside the bytes it was parsed from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/http/wire/request_parser.h"

using kv::http::ParseOutcome;

namespace {

// An empty part passes wherever it points, since it refers to no bytes. A part may end exactly
// where the whole ends.
bool Inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The Inside checks below compare pointers, so the head's non-empty parts must point into this
  // very string, which has to stay unchanged until then.
  const std::string input(reinterpret_cast<const char*>(data), size);
  kv::http::RequestHeadParser whole_parser;
  kv::http::RequestHead whole_head;
  const ParseOutcome whole = whole_parser.Parse(input, whole_head);

  kv::http::RequestHeadParser split_parser;
  kv::http::RequestHead split_head;
  ParseOutcome split;
  std::string buffer;
  for (char c : input) {
    // Each call gets the whole prefix so far, not just the new byte, and the buffer may move as it
    // grows. After the last call it stays untouched, so what split_head refers to is still there
    // for the comparison.
    buffer.push_back(c);
    split = split_parser.Parse(buffer, split_head);
    // Stops at the first final outcome. The whole parse also saw the bytes after that point, yet
    // must report the same `consumed`.
    if (split.kind != ParseOutcome::Kind::kNeedMore) break;
  }
  // The loop never runs for an empty input, so one call is made here to have an outcome to
  // compare.
  if (input.empty()) split = split_parser.Parse(buffer, split_head);

  if (split.kind != whole.kind || split.consumed != whole.consumed || split.status != whole.status ||
      split.description != whole.description || split_parser.head_method() != whole_parser.head_method()) {
    std::abort();
  }
  if (whole.kind == ParseOutcome::Kind::kDone) {
    if (whole.consumed > kv::http::kMaxHeadBytes || whole.consumed > size) std::abort();
    // A view rather than a copy, so that its addresses can be compared with those of the head's
    // parts.
    const std::string_view head_bytes = std::string_view(input).substr(0, whole.consumed);
    if (!Inside(whole_head.method, head_bytes) || !Inside(whole_head.target, head_bytes) ||
        !Inside(whole_head.host, head_bytes)) {
      std::abort();
    }
    // Compares contents, as the two heads were parsed from different buffers.
    if (split_head.method != whole_head.method || split_head.target != whole_head.target ||
        split_head.host != whole_head.host || split_head.http11 != whole_head.http11 ||
        split_head.framing != whole_head.framing || split_head.content_length != whole_head.content_length ||
        split_head.connection_close != whole_head.connection_close ||
        split_head.connection_keep_alive != whole_head.connection_keep_alive ||
        split_head.expect_continue != whole_head.expect_continue) {
      std::abort();
    }
  }
  // The split run has already matched this status, so the check holds for both parsers.
  if (whole.kind == ParseOutcome::Kind::kError && whole.status != 400 && whole.status != 413 &&
      whole.status != 431) {
    std::abort();
  }
  return 0;
}
