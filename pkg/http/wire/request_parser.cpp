#include "pkg/http/wire/request_parser.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>

#include "pkg/base/ascii.h"
#endif

namespace kv::http {
namespace {

constexpr std::string_view kTooLargeHead = "Request Header Fields Too Large";
constexpr std::string_view kTooLargeBody = "Request Entity Too Large";

bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

// Control bytes and DEL; the tab is allowed only where the caller says so.
using ascii::IsControl;

// The first control byte or DEL in [at, end), or end: sixteen or eight bytes at a time, since a
// line holds none but its end in nearly every request.
const char* FindControl(const char* at, const char* end) {
#if defined(__SSE2__)
  const __m128i last_control = _mm_set1_epi8(0x1f);
  const __m128i del = _mm_set1_epi8(0x7f);
  while (end - at >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // Unsigned: a byte is a control byte when the smaller of it and 0x1f is itself.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, last_control), bytes);
    const auto flagged =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, _mm_cmpeq_epi8(bytes, del))));
    if (flagged != 0) return at + std::countr_zero(flagged);
    at += 16;
  }
#endif
  // Within a word only the lowest flagged byte is certain (a borrow can flag the bytes above
  // it), and only that one is used.
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  while (end - at >= 8) {
    uint64_t word;
    std::memcpy(&word, at, sizeof word);
    const uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
    const uint64_t not_del = word ^ (kOnes * 0x7f);
    const uint64_t flagged = below_space | ((not_del - kOnes) & ~not_del & kHigh);
    if (flagged != 0) return at + std::countr_zero(flagged) / 8;
    at += 8;
  }
  while (at < end && !IsControl(*at)) ++at;
  return at;
}

// The first blank of a request line: the method is a few bytes, shorter than a library call.
size_t FirstBlank(std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') return i;
  }
  return std::string_view::npos;
}

// rfind(' ') of the rest of a request line, answered at once for the usual protocol.
size_t LastBlank(std::string_view rest) {
  constexpr std::string_view kUsualEnd = " HTTP/1.1";
  if (rest.ends_with(kUsualEnd)) return rest.size() - kUsualEnd.size();
  return rest.rfind(' ');
}

bool HasControlExceptTab(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return IsControl(c) && c != '\t'; });
}

// Whether a header name of lower's length is `lower` (lower-case letters and "-") in any letter
// case. Setting bit 0x20 lowers a letter and keeps "-"; of other bytes only CR would become "-",
// and names with control bytes never get here.
bool NameIs(std::string_view name, std::string_view lower) {
  for (size_t i = 0; i < lower.size(); ++i) {
    if ((name[i] | 0x20) != lower[i]) return false;
  }
  return true;
}

// Whether a comma-separated list holds `token_lower`, ignoring case and blanks around items.
bool HasToken(std::string_view list, std::string_view token_lower) {
  while (true) {
    const size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && IsBlankOrTab(item.front())) item.remove_prefix(1);
    while (!item.empty() && IsBlankOrTab(item.back())) item.remove_suffix(1);
    if (ascii::EqualsIgnoringCase(item, token_lower)) return true;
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

// A header name that holds no blank can name a credential ("cookie", "authorization",
// "proxy-authorization") only at one of their lengths: most names are ruled out before any byte
// is compared.
bool MayNameCredential(std::string_view name) {
  return name.size() == 6 || name.size() == 13 || name.size() == 19;
}

}  // namespace

RequestHeadParser::Span RequestHeadParser::SpanOf(size_t begin, size_t size) {
  return Span{static_cast<uint16_t>(begin), static_cast<uint16_t>(size)};
}

ParseOutcome RequestHeadParser::Parse(std::string_view buffered, RequestHead& head) {
  // The buffer may only grow; a shorter one means the caller started over without Reset.
  if (buffered.size() < at_.scanned) Reset();
  if (at_.phase == Phase::kDone || at_.phase == Phase::kTooLarge || at_.phase == Phase::kFailed) {
    return Repeat(buffered, head);
  }
  // Bytes past the limit are never looked at: a head ending beyond it is too large whatever
  // those bytes hold, and whether they were already received must not change the answer.
  const size_t window = std::min(buffered.size(), kMaxHeadBytes);
  const char* data = buffered.data();
  while (at_.scanned < window) {
    size_t lf_at;
    if (at_.cr_pending) {
      // The bytes of the last call ended in a CR: the byte after it says whether it ends the line.
      at_.cr_pending = false;
      if (data[at_.scanned] != '\n') {
        at_.line_control = true;
        continue;
      }
      lf_at = at_.scanned;
    } else {
      // The scan stops at control bytes only: a line's end, or a byte that makes its checks due.
      const char* found = FindControl(data + at_.scanned, data + window);
      const size_t at = static_cast<size_t>(found - data);
      if (at == window) {
        at_.scanned = window;
        break;
      }
      lf_at = at;
      if (*found == '\r') {
        // A CR ending the line is part of its end; any other is the line's fault.
        if (at + 1 == window) {
          at_.scanned = window;
          at_.cr_pending = true;
          break;
        }
        if (data[at + 1] != '\n') {
          at_.line_control = true;
          at_.scanned = at + 1;
          continue;
        }
        lf_at = at + 1;
      } else if (*found != '\n') {
        if (*found != '\t') at_.line_control = true;
        at_.scanned = at + 1;
        continue;
      }
    }
    const size_t begin = at_.line_begin;
    size_t end = lf_at;
    if (end > begin && buffered[end - 1] == '\r') --end;
    const bool line_control = at_.line_control;
    at_.scanned = lf_at + 1;
    at_.line_begin = at_.scanned;
    at_.line_control = false;
    if (end == begin) {
      if (at_.phase == Phase::kLeadingLines) continue;
      return Finish(buffered, at_.scanned, head);
    }
    OnLine(buffered, begin, end, line_control);
  }
  if (buffered.size() >= kMaxHeadBytes) {
    if (at_.phase == Phase::kLeadingLines) {
      const std::string_view line = buffered.substr(at_.line_begin);
      at_.head_method = line.size() > 4 && line.starts_with("HEAD") && IsBlankOrTab(line[4]);
    }
    at_.phase = Phase::kTooLarge;
    return Repeat(buffered, head);
  }
  return ParseOutcome{};
}

void RequestHeadParser::Reset() {
  at_ = Progress{};
  message_.clear();
}

void RequestHeadParser::OnLine(std::string_view buffered, size_t begin, size_t end, bool has_control) {
  const std::string_view line = buffered.substr(begin, end - begin);
  if (at_.phase == Phase::kLeadingLines) {
    at_.phase = Phase::kHeaderLines;
    OnRequestLine(begin, line, has_control);
  } else {
    OnHeaderLine(begin, line, has_control);
  }
}

void RequestHeadParser::OnRequestLine(size_t begin, std::string_view line, bool has_control) {
  // Known from the line's first bytes: a refused line of a HEAD request is answered without body.
  at_.head_method = line.size() > 4 && line.starts_with("HEAD") && IsBlankOrTab(line[4]);
  if (has_control && line.find('\r') != std::string_view::npos) {
    Fail("bare CR in request line " + QuoteBytes(line));
    return;
  }
  const size_t method_end = FirstBlank(line);
  if (method_end == std::string_view::npos || method_end == 0) {
    Fail("cannot find http request method in " + QuoteBytes(line));
    return;
  }
  at_.method = SpanOf(begin, method_end);
  const size_t rest_begin = method_end + 1;
  const std::string_view rest = line.substr(rest_begin);
  const size_t last_blank = LastBlank(rest);
  if (rest.empty() || last_blank == 0) {
    Fail("requestURI cannot be empty in " + QuoteBytes(line));
    return;
  }
  if (last_blank == std::string_view::npos) {
    at_.target = SpanOf(begin + rest_begin, rest.size());
    at_.http11 = false;
    return;
  }
  at_.target = SpanOf(begin + rest_begin, last_blank);
  at_.http11 = rest.substr(last_blank + 1) == "HTTP/1.1";
}

// The line for a cause, its value masked when it belongs to a credential header.
// Asked only on the way to a failure, so that sound heads pay nothing for it.
std::string RequestHeadParser::QuoteHeaderLine(std::string_view line) const {
  const bool folded = IsBlankOrTab(line.front());
  const bool credential = folded ? at_.credential_line : IsCredentialLine(line);
  return QuoteBytes(credential ? MaskCredentialLine(line, folded) : std::string(line));
}

void RequestHeadParser::OnHeaderLine(size_t begin, std::string_view line, bool has_control) {
  // The scan that found the line's end also said whether it holds a control byte other than a
  // tab; most lines hold none, and then three of the checks below have nothing to find.
  if (has_control && line.find('\r') != std::string_view::npos) {
    Fail("bare CR in header line " + QuoteHeaderLine(line));
    return;
  }
  // A continuation line would extend the previous header's value; accepting it lets two readers
  // of the same bytes disagree on a value, so it is refused.
  if (IsBlankOrTab(line.front())) {
    Fail("folded header line " + QuoteHeaderLine(line) + " is not supported");
    return;
  }
  // The name runs to the first colon; one pass finds it and any blank before it.
  size_t colon = std::string_view::npos;
  bool blank_in_name = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ':') {
      colon = i;
      break;
    }
    blank_in_name |= IsBlankOrTab(line[i]);
  }
  if (colon == std::string_view::npos) {
    Fail("cannot find colon in header line " + QuoteBytes(line));
    return;
  }
  const std::string_view name = line.substr(0, colon);
  if (name.empty()) {
    Fail("empty header key in " + QuoteBytes(line));
    return;
  }
  if (blank_in_name) {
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
  OnHeader(name, value, SpanOf(begin + value_begin, value.size()));
}

void RequestHeadParser::OnHeader(std::string_view name, std::string_view value, Span value_span) {
  at_.credential_line = MayNameCredential(name) && IsCredentialName(name);
  // By length first: most names are ruled out without comparing a byte.
  switch (name.size()) {
    case 4:
      if (NameIs(name, "host")) {
        if (!at_.host_seen) at_.host = value_span;
        at_.host_repeated = at_.host_seen;
        at_.host_seen = true;
      }
      break;
    case 6:
      if (NameIs(name, "expect") && ascii::EqualsIgnoringCase(value, "100-continue")) {
        at_.expect_continue = true;
      }
      break;
    case 10:
      if (NameIs(name, "connection")) {
        if (value == "close") at_.connection_close = true;
        if (HasToken(value, "keep-alive")) at_.connection_keep_alive = true;
      }
      break;
    case 14:
      if (NameIs(name, "content-length")) OnContentLength(value);
      break;
    case 17:
      if (NameIs(name, "transfer-encoding")) OnTransferEncoding(value);
      break;
    default:
      break;
  }
}

void RequestHeadParser::OnContentLength(std::string_view value) {
  // Digits only: a sign, a blank or a list would let two readers see different lengths.
  if (value.empty() || !std::all_of(value.begin(), value.end(), ascii::IsDigit)) {
    Fail("invalid Content-Length " + QuoteBytes(value));
    return;
  }
  uint64_t length = 0;
  for (char c : value) {
    const auto digit = static_cast<uint64_t>(c - '0');
    if (length > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      Fail("Content-Length " + QuoteBytes(value) + " is too large a number");
      return;
    }
    length = length * 10 + digit;
  }
  if (at_.content_length_seen && length != at_.content_length) {
    Fail("conflicting Content-Length headers " + std::to_string(at_.content_length) + " and " +
         std::to_string(length));
    return;
  }
  at_.content_length_seen = true;
  at_.content_length = length;
  if (length > kMaxBodyBytes) at_.content_length_too_large = true;
}

void RequestHeadParser::OnTransferEncoding(std::string_view value) {
  if (at_.transfer_encoding_seen) {
    Fail("repeated Transfer-Encoding header");
    return;
  }
  at_.transfer_encoding_seen = true;
  if (!ascii::EqualsIgnoringCase(value, "chunked")) {
    Fail("unsupported Transfer-Encoding " + QuoteBytes(value));
  }
}

void RequestHeadParser::Fail(std::string cause) {
  if (message_.empty()) message_ = std::move(cause);
}

ParseOutcome RequestHeadParser::Finish(std::string_view buffered, size_t head_end, RequestHead& head) {
  at_.consumed = static_cast<uint16_t>(head_end);
  if (message_.empty() && at_.transfer_encoding_seen && at_.content_length_seen) {
    // Two framings for one body is the classic request-smuggling shape.
    Fail("both Transfer-Encoding and Content-Length are given");
  }
  if (message_.empty() && at_.transfer_encoding_seen && !at_.http11) {
    // An HTTP/1.0 reader (a proxy in front, say) knows no transfer coding and frames the bytes
    // differently: the request is as ambiguous as one with two framings.
    Fail("Transfer-Encoding is not allowed in an HTTP/1.0 request");
  }
  if (at_.content_length_too_large) {
    at_.phase = Phase::kFailed;
    at_.status = 413;
    message_ = kTooLargeBody;
  } else if (!message_.empty()) {
    at_.phase = Phase::kFailed;
    at_.status = 400;
    message_ = HeadFailureDescription(message_, buffered.substr(0, head_end));
  } else {
    at_.phase = Phase::kDone;
  }
  return Repeat(buffered, head);
}

ParseOutcome RequestHeadParser::Repeat(std::string_view buffered, RequestHead& head) const {
  switch (at_.phase) {
    case Phase::kDone: {
      head = RequestHead{};
      head.method = buffered.substr(at_.method.begin, at_.method.size);
      head.target = buffered.substr(at_.target.begin, at_.target.size);
      head.http11 = at_.http11;
      head.connection_close = at_.connection_close;
      head.connection_keep_alive = at_.connection_keep_alive;
      // An HTTP/1.0 client knows no interim answers: its expectation is not one (RFC 9110 10.1.1).
      head.expect_continue = at_.expect_continue && at_.http11;
      head.host = buffered.substr(at_.host.begin, at_.host.size);
      head.host_repeated = at_.host_repeated;
      if (at_.transfer_encoding_seen) {
        head.framing = BodyFraming::kChunked;
      } else if (at_.content_length_seen) {
        head.framing = BodyFraming::kContentLength;
        head.content_length = at_.content_length;
      }
      ParseOutcome outcome;
      outcome.kind = ParseOutcome::Kind::kDone;
      outcome.consumed = at_.consumed;
      return outcome;
    }
    case Phase::kTooLarge:
      return ErrorOutcome(431, std::string(kTooLargeHead));
    case Phase::kFailed:
      return ErrorOutcome(at_.status, message_);
    case Phase::kLeadingLines:
    case Phase::kHeaderLines:
      break;
  }
  return ParseOutcome{};
}

}  // namespace kv::http
