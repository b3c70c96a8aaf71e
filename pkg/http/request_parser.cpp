/*
 * Parses a request head line by line as bytes arrive, resuming where the last call stopped. Parse
 * finds the line ends and passes each line on; the handlers below record what they learn as
 * offsets and flags, and Fail keeps the first problem. The verdict waits for the empty line that
 * ends the head: Finish then settles a final phase, and Repeat builds the answer from it, on that
 * call and on later ones until a reset. Offsets are kept instead of views, so the buffer may move
 * between calls.
 */
#include "pkg/http/request_parser.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace kv::http {
namespace {

constexpr std::string_view kTooLargeHead = "Request Header Fields Too Large";
constexpr std::string_view kTooLargeBody = "Request Entity Too Large";

bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

// Control bytes and DEL; the tab is allowed only where the caller says so.
bool IsControl(char c) {
  // Where char is signed, bytes from 0x80 up are negative and would pass as controls without this
  // cast.
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

bool HasControlExceptTab(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return IsControl(c) && c != '\t'; });
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `a` is folded, so `lower` must already be lower case: "Close" matches "close", but nothing
// matches "Close".
bool EqualsIgnoreCase(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != lower[i]) return false;
  }
  return true;
}

// Whether a comma-separated list holds `token_lower`, ignoring case and blanks around items.
bool HasToken(std::string_view list, std::string_view token_lower) {
  while (true) {
    const size_t comma = list.find(',');
    // Without a comma this takes the whole rest. "close, Keep-Alive" gives "close", then "
    // Keep-Alive", which is trimmed before comparing.
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && IsBlankOrTab(item.front())) item.remove_prefix(1);
    while (!item.empty() && IsBlankOrTab(item.back())) item.remove_suffix(1);
    if (EqualsIgnoreCase(item, token_lower)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

ParseOutcome ErrorOutcome(int status, std::string description) {
  ParseOutcome outcome;
  outcome.kind = ParseOutcome::Kind::kError;
  outcome.status = status;
  outcome.description = std::move(description);
  return outcome;
}

}  // namespace

// The narrowing loses nothing because Parse never looks past kMaxHeadBytes, 4096, so offsets and
// sizes fit 16 bits.
RequestHeadParser::Span RequestHeadParser::SpanOf(size_t begin, size_t size) {
  return Span{static_cast<uint16_t>(begin), static_cast<uint16_t>(size)};
}

ParseOutcome RequestHeadParser::Parse(std::string_view buffered, RequestHead& head) {
  // The buffer may only grow; a shorter one means the caller started over without Reset.
  if (buffered.size() < scanned_) Reset();
  // A settled head is not parsed further: bytes arriving after it, such as the body, must not be
  // read as header lines.
  if (phase_ == Phase::kDone || phase_ == Phase::kTooLarge || phase_ == Phase::kFailed) {
    return Repeat(buffered, head);
  }
  // Bytes past the limit are never looked at: a head ending beyond it is too large whatever
  // those bytes hold, and whether they were already received must not change the answer.
  const size_t window = std::min(buffered.size(), kMaxHeadBytes);
  while (scanned_ < window) {
    const void* lf = std::memchr(buffered.data() + scanned_, '\n', window - scanned_);
    if (lf == nullptr) {
      // The next call searches only the new bytes; line_begin_ stays put, so the partial line is
      // still taken from its start.
      scanned_ = window;
      break;
    }
    const size_t lf_at = static_cast<size_t>(static_cast<const char*>(lf) - buffered.data());
    const size_t begin = line_begin_;
    size_t end = lf_at;
    // Lines may end in CR LF or a bare LF. One CR is dropped; a second stays in the line and is
    // refused as a bare CR.
    if (end > begin && buffered[end - 1] == '\r') --end;
    scanned_ = lf_at + 1;
    line_begin_ = scanned_;
    if (end == begin) {
      // Empty lines before the request line are skipped but still count towards the limit and the
      // consumed bytes.
      if (phase_ == Phase::kLeadingLines) continue;
      return Finish(buffered, scanned_, head);
    }
    // The line is never empty here, which OnHeaderLine relies on when it reads the first
    // character. Lines after a failure are still examined, because a later Content-Length can
    // change the status to 413.
    OnLine(buffered, begin, end);
  }
  // A head of exactly 4096 bytes has already returned through Finish, so a full window here holds
  // no complete head.
  if (buffered.size() >= kMaxHeadBytes) {
    phase_ = Phase::kTooLarge;
    return Repeat(buffered, head);
  }
  return ParseOutcome{};
}

void RequestHeadParser::Reset() { *this = RequestHeadParser(); }

void RequestHeadParser::OnLine(std::string_view buffered, size_t begin, size_t end) {
  const std::string_view line = buffered.substr(begin, end - begin);
  if (phase_ == Phase::kLeadingLines) {
    // The phase moves on even if the request line is bad, so the next line is not mistaken for
    // another one.
    phase_ = Phase::kHeaderLines;
    OnRequestLine(begin, line);
  } else {
    OnHeaderLine(begin, line);
  }
}

void RequestHeadParser::OnRequestLine(size_t begin, std::string_view line) {
  if (line.find('\r') != std::string_view::npos) {
    Fail("bare CR in request line " + QuoteBytes(line));
    return;
  }
  const size_t method_end = line.find(' ');
  if (method_end == std::string_view::npos || method_end == 0) {
    Fail("cannot find http request method in " + QuoteBytes(line));
    return;
  }
  method_ = SpanOf(begin, method_end);
  const size_t rest_begin = method_end + 1;
  const std::string_view rest = line.substr(rest_begin);
  // Splitting at the last blank keeps inner blanks in the target: "GET /a b HTTP/1.1" gives "/a
  // b". With two blanks after the method and nothing else before the protocol, last_blank is 0 and
  // the target is empty.
  const size_t last_blank = rest.rfind(' ');
  if (rest.empty() || last_blank == 0) {
    Fail("requestURI cannot be empty in " + QuoteBytes(line));
    return;
  }
  if (last_blank == std::string_view::npos) {
    target_ = SpanOf(begin + rest_begin, rest.size());
    http11_ = false;
    return;
  }
  target_ = SpanOf(begin + rest_begin, last_blank);
  http11_ = rest.substr(last_blank + 1) == "HTTP/1.1";
}

void RequestHeadParser::OnHeaderLine(size_t begin, std::string_view line) {
  // Most lines hold no control byte at all; one scan then stands for the three checks of them.
  const bool has_control = HasControlExceptTab(line);
  if (has_control && line.find('\r') != std::string_view::npos) {
    Fail("bare CR in header line " + QuoteBytes(line));
    return;
  }
  // A continuation line would extend the previous header's value; accepting it lets two readers
  // of the same bytes disagree on a value, so it is refused.
  if (IsBlankOrTab(line.front())) {
    Fail("folded header line " + QuoteBytes(line) + " is not supported");
    return;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    Fail("cannot find colon in header line " + QuoteBytes(line));
    return;
  }
  const std::string_view name = line.substr(0, colon);
  if (name.empty()) {
    Fail("empty header key in " + QuoteBytes(line));
    return;
  }
  // This also refuses a blank before the colon, as in "Host : x", and a tab, which has_control
  // does not report.
  if (std::any_of(name.begin(), name.end(), IsBlankOrTab)) {
    Fail("invalid header key " + QuoteBytes(name));
    return;
  }
  if (has_control && std::any_of(name.begin(), name.end(), IsControl)) {
    Fail("invalid byte in header key " + QuoteBytes(name));
    return;
  }
  size_t value_begin = colon + 1;
  size_t value_end = line.size();
  while (value_begin < value_end && IsBlankOrTab(line[value_begin])) ++value_begin;
  while (value_end > value_begin && IsBlankOrTab(line[value_end - 1])) --value_end;
  const std::string_view value = line.substr(value_begin, value_end - value_begin);
  if (has_control && HasControlExceptTab(value)) {
    Fail("invalid byte in value of header " + QuoteBytes(name));
    return;
  }
  // The span is relative to the whole buffer: for "Host: ab" the value starts 6 bytes after
  // `begin` and has size 2.
  OnHeader(name, value, SpanOf(begin + value_begin, value.size()));
}

void RequestHeadParser::OnHeader(std::string_view name, std::string_view value, Span value_span) {
  if (EqualsIgnoreCase(name, "content-length")) {
    OnContentLength(value);
  } else if (EqualsIgnoreCase(name, "transfer-encoding")) {
    OnTransferEncoding(value);
  } else if (EqualsIgnoreCase(name, "connection")) {
    // These flags are only ever set, so repeated Connection headers add up and both flags can be
    // true.
    if (value == "close") connection_close_ = true;
    if (HasToken(value, "keep-alive")) connection_keep_alive_ = true;
  } else if (EqualsIgnoreCase(name, "expect")) {
    if (EqualsIgnoreCase(value, "100-continue")) expect_continue_ = true;
  } else if (EqualsIgnoreCase(name, "host")) {
    // The first Host wins even when its value is empty, which is why a separate flag records that
    // it was seen.
    if (!host_seen_) host_ = value_span;
    host_seen_ = true;
  }
}

void RequestHeadParser::OnContentLength(std::string_view value) {
  // Digits only: a sign, a blank or a list would let two readers see different lengths.
  if (value.empty() ||
      !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    Fail("invalid Content-Length " + QuoteBytes(value));
    return;
  }
  uint64_t length = 0;
  for (char c : value) {
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. After 1844674407370955161 a digit 5 gives exactly the
    // 64-bit maximum and passes; a digit 6 lowers the bound to 1844674407370955160 and is refused.
    if (length > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      Fail("Content-Length " + QuoteBytes(value) + " is too large a number");
      return;
    }
    length = length * 10 + digit;
  }
  // Repeats are compared as numbers, so "5" and "05" agree and are accepted.
  if (content_length_seen_ && length != content_length_) {
    Fail("conflicting Content-Length headers " + std::to_string(content_length_) + " and " +
         std::to_string(length));
    return;
  }
  content_length_seen_ = true;
  content_length_ = length;
  if (length > kMaxBodyBytes) content_length_too_large_ = true;
}

void RequestHeadParser::OnTransferEncoding(std::string_view value) {
  // A second header is refused even if it also says "chunked"; a list such as "gzip, chunked"
  // fails the comparison below.
  if (transfer_encoding_seen_) {
    Fail("repeated Transfer-Encoding header");
    return;
  }
  transfer_encoding_seen_ = true;
  if (!EqualsIgnoreCase(value, "chunked")) {
    Fail("unsupported Transfer-Encoding " + QuoteBytes(value));
  }
}

void RequestHeadParser::Fail(std::string cause) {
  if (message_.empty()) message_ = std::move(cause);
}

ParseOutcome RequestHeadParser::Finish(std::string_view buffered, size_t head_end, RequestHead& head) {
  consumed_ = static_cast<uint16_t>(head_end);
  if (message_.empty() && transfer_encoding_seen_ && content_length_seen_) {
    // Two framings for one body is the classic request-smuggling shape.
    Fail("both Transfer-Encoding and Content-Length are given");
  }
  // An oversized length is checked first, so it yields 413 even when the head has other faults.
  if (content_length_too_large_) {
    phase_ = Phase::kFailed;
    status_ = 413;
    message_ = kTooLargeBody;
  } else if (!message_.empty()) {
    phase_ = Phase::kFailed;
    status_ = 400;
    // Cutting at head_end keeps body bytes out of the text. This wraps message_ in place, so it
    // must run once per head; the final phase ensures that.
    message_ = HeadFailureDescription(message_, buffered.substr(0, head_end));
  } else {
    phase_ = Phase::kDone;
  }
  return Repeat(buffered, head);
}

ParseOutcome RequestHeadParser::Repeat(std::string_view buffered, RequestHead& head) const {
  switch (phase_) {
    case Phase::kDone: {
      // Clears what an earlier request left in a reused `head`; the views are then cut from the
      // buffer passed to this call.
      head = RequestHead{};
      head.method = buffered.substr(method_.begin, method_.size);
      head.target = buffered.substr(target_.begin, target_.size);
      head.http11 = http11_;
      head.connection_close = connection_close_;
      head.connection_keep_alive = connection_keep_alive_;
      head.expect_continue = expect_continue_;
      head.host = buffered.substr(host_.begin, host_.size);
      // In this phase the encoding can only be "chunked", with no Content-Length beside it, since
      // anything else has failed.
      if (transfer_encoding_seen_) {
        head.framing = BodyFraming::kChunked;
      } else if (content_length_seen_) {
        head.framing = BodyFraming::kContentLength;
        head.content_length = content_length_;
      }
      ParseOutcome outcome;
      outcome.kind = ParseOutcome::Kind::kDone;
      outcome.consumed = consumed_;
      return outcome;
    }
    case Phase::kTooLarge:
      return ErrorOutcome(431, std::string(kTooLargeHead));
    case Phase::kFailed:
      return ErrorOutcome(status_, message_);
    case Phase::kLeadingLines:
    case Phase::kHeaderLines:
      break;
  }
  return ParseOutcome{};
}

}  // namespace kv::http
