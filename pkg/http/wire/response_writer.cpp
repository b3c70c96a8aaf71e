/*
 * Turns a Response into HTTP/1.1 bytes in a buffer sized beforehand. ResponseSize and
 * WriteResponseTo go through the same pieces under the same conditions, one counting and the other
 * copying without bounds checks, so a change to either needs its match in the other. WriteResponse
 * runs the two in a row on a string. ResponseHeadCache splits them into Prepare and then Write,
 * and Write replays the previous head when Prepare found that it fits the new answer.
 */
#include "pkg/http/wire/response_writer.h"

#include <cstdint>
#include <cstring>

namespace kv::http {
namespace {

constexpr std::string_view kHttp11 = "HTTP/1.1 ";
constexpr std::string_view kDate = "Date: ";
constexpr std::string_view kContentType = "Content-Type: ";
constexpr std::string_view kContentLength = "Content-Length: ";
constexpr std::string_view kKeepAlive = "Connection: keep-alive\r\n";
constexpr std::string_view kClose = "Connection: close\r\n";
constexpr std::string_view kCrLf = "\r\n";
// Must stay byte for byte what the general branch of WriteResponseTo builds for 200, since
// ResponseSize counts the separate pieces: 9 + 4 + 2 + 2 for the status line and 6 for "Date: "
// make these 23 bytes.
constexpr std::string_view kOkThroughDate = "HTTP/1.1 200 OK\r\nDate: ";
constexpr std::string_view kCrLfContentType = "\r\nContent-Type: ";
constexpr std::string_view kCrLfContentLength = "\r\nContent-Length: ";

// A status line needs three digits; a handler's out-of-range code would corrupt it.
int WireStatus(const Response& response) {
  // A status of 0 goes out as 200, and 99 or 1000 as 500. A three-digit code without a known
  // phrase, such as 299, passes unchanged.
  int code = response.status();
  if (code == 0) return 200;
  if (code < 100 || code > 999) return 500;
  return code;
}

bool HasNoLength(int code) { return code < 200 || code == 204 || code == 304; }

// HEAD is tested here and not in HasNoLength, so a HEAD answer with status 200 and a 12-byte body
// still announces a length of 12 but sends none of it.
bool SendsBody(int code, const ResponseFraming& framing) {
  return !framing.head_request && !HasNoLength(code);
}

bool SendsContentType(const Response& response) {
  return !response.body().empty() || response.content_type_set();
}

// Has to agree with what PutDecimal writes. Counting from 1 gives 0 its one digit; 1234 shrinks to
// 123, 12 and 1, which gives 4.
size_t DecimalDigits(size_t value) {
  size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

// Returns the position after the copied text, so calls chain through `out`. The room must already
// be there.
char* Put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// The three digits of a code the status line can carry (WireStatus).
char* PutStatusCode(char* out, int code) {
  // For 404: 404 / 100 is 4, 40 % 10 is 0 and 404 % 10 is 4.
  out[0] = static_cast<char>('0' + code / 100);
  out[1] = static_cast<char>('0' + code / 10 % 10);
  out[2] = static_cast<char>('0' + code % 10);
  return out + 3;
}

// Written from the last digit back, once the count of digits is known. Pages and error texts
// are mostly under a hundred bytes: those lengths take no loop.
char* PutDecimal(char* out, size_t value) {
  if (value < 10) {
    *out = static_cast<char>('0' + value);
    return out + 1;
  }
  if (value < 100) {
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
    return out + 2;
  }
  // For 1234 the end is four bytes on, and 4, 3, 2, 1 are stored backwards from it, so the digits
  // read in order without a reversal.
  char* end = out + DecimalDigits(value);
  char* at = end;
  do {
    *--at = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return end;
}

}  // namespace

// The views point at string literals, so they stay valid for the whole run.
std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown Status Code";
  }
}

size_t ResponseSize(const Response& response, const ResponseFraming& framing) {
  int code = WireStatus(response);
  // The 4 is the three status digits and the space after them; each 2 is a line's CR LF. With a
  // 29-byte date, a 200 with an empty body, no type set and no connection header comes to 17 + 37
  // + 19 + 2 = 75 bytes.
  size_t size = kHttp11.size() + 4 + ReasonPhrase(code).size() + 2;
  size += kDate.size() + kHttpDateSize + 2;
  if (SendsContentType(response)) size += kContentType.size() + response.content_type().size() + 2;
  size_t body = response.body().size();
  if (!HasNoLength(code)) size += kContentLength.size() + DecimalDigits(body) + 2;
  size += response.extra_headers().size();
  // When both flags are set, close wins and a single Connection line is sent; with neither there
  // is none.
  if (framing.keep_alive && !framing.close) size += kKeepAlive.size();
  if (framing.close) size += kClose.size();
  size += kCrLf.size();
  if (SendsBody(code, framing)) size += body;
  return size;
}

char* WriteResponseTo(const Response& response, const ResponseFraming& framing, std::string_view date,
                      char* out) {
  int code = WireStatus(response);
  if (code == 200) [[likely]] {
    out = Put(out, kOkThroughDate);
  } else {
    out = Put(out, kHttp11);
    out = PutStatusCode(out, code);
    *out++ = ' ';
    out = Put(out, ReasonPhrase(code));
    out = Put(out, kCrLf);
    out = Put(out, kDate);
  }
  // The pieces between the values are joined at build time: fixed sizes copy without a call.
  if (date.size() == kHttpDateSize) [[likely]] {
    std::memcpy(out, date.data(), kHttpDateSize);
    out += kHttpDateSize;
  } else {
    // A longer text is cut, which keeps the output within the size ResponseSize counted.
    out = Put(out, date.substr(0, kHttpDateSize));
  }
  // The date's line is still open here. The next piece begins with the CR LF that ends it, and the
  // one after Content-Length closes whichever line came last, so a 204 without a type goes
  // straight from the date to that one.
  if (SendsContentType(response)) {
    out = Put(out, kCrLfContentType);
    out = Put(out, response.content_type());
  }
  const std::string& body = response.body();
  if (!HasNoLength(code)) {
    out = Put(out, kCrLfContentLength);
    out = PutDecimal(out, body.size());
  }
  out = Put(out, kCrLf);
  if (!response.extra_headers().empty()) out = Put(out, response.extra_headers());
  if (framing.keep_alive && !framing.close) out = Put(out, kKeepAlive);
  if (framing.close) out = Put(out, kClose);
  out = Put(out, kCrLf);
  if (SendsBody(code, framing)) out = Put(out, body);
  return out;
}

namespace {

// Fixed-size compares: the "Date" text is compared on every answer.
bool SameDate(const char* a, const char* b) {
  // Three words cover the first 24 bytes and the fourth the last 8, so a 29-byte date has bytes 21
  // to 23 compared twice and none missed. This covers the text only for sizes from 24 to 32.
  uint64_t x[4];
  uint64_t y[4];
  std::memcpy(x, a, 24);
  std::memcpy(&x[3], a + kHttpDateSize - 8, 8);
  std::memcpy(y, b, 24);
  std::memcpy(&y[3], b + kHttpDateSize - 8, 8);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0;
}

}  // namespace

bool ResponseHeadCache::Holds(const Response& response, const ResponseFraming& framing,
                              std::string_view date) const {
  // A type that is the default or fixed text names its bytes by where they are.
  const std::string_view type = response.content_type();
  // The status is compared as the handler set it, so 0 after 200 is a miss although both write the
  // same head. The date's length is tested before SameDate, which reads a fixed number of bytes.
  return head_size_ != 0 && response.status() == status_ && response.body().size() == body_size_ &&
         type.data() == content_type_.data() && type.size() == content_type_.size() &&
         response.content_type_set() == content_type_set_ && response.extra_headers().empty() &&
         framing.head_request == framing_.head_request && framing.close == framing_.close &&
         framing.keep_alive == framing_.keep_alive && date.size() == kHttpDateSize &&
         SameDate(date.data(), date_);
}

size_t ResponseHeadCache::Prepare(const Response& response, const ResponseFraming& framing,
                                  std::string_view date) {
  prepared_hit_ = Holds(response, framing, date);
  if (prepared_hit_) return head_size_ + (sends_body_ ? body_size_ : 0);
  return ResponseSize(response, framing);
}

char* ResponseHeadCache::Write(const Response& response, const ResponseFraming& framing,
                               std::string_view date, char* out) {
  const std::string& body = response.body();
  if (prepared_hit_) {
    // The hit serves one Write; another without a new Prepare builds its head in full.
    prepared_hit_ = false;
    std::memcpy(out, head_, head_size_);
    out += head_size_;
    if (sends_body_) out = Put(out, body);
    return out;
  }
  char* end = WriteResponseTo(response, framing, date, out);
  const bool sends_body = SendsBody(WireStatus(response), framing);
  // What was written less the body, if one was sent, is the head including its empty line.
  const size_t head_size = static_cast<size_t>(end - out) - (sends_body ? body.size() : 0);
  // Forgets the old head first, so an answer that fails the tests below leaves nothing kept and
  // the next Prepare misses.
  head_size_ = 0;
  if (!response.extra_headers().empty() || !response.content_type_fixed() || head_size > kMaxHead ||
      date.size() != kHttpDateSize) {
    return end;
  }
  std::memcpy(head_, out, head_size);
  head_size_ = head_size;
  status_ = response.status();
  content_type_ = response.content_type();
  content_type_set_ = response.content_type_set();
  // The head contains Content-Length, so another body may reuse it only if it has the same size.
  body_size_ = body.size();
  framing_ = framing;
  sends_body_ = sends_body;
  std::memcpy(date_, date.data(), kHttpDateSize);
  return end;
}

void WriteResponse(const Response& response, const ResponseFraming& framing, std::string_view date,
                   std::string& out) {
  // Kept as an offset because resize may move the string's storage.
  size_t start = out.size();
  out.resize(start + ResponseSize(response, framing));
  WriteResponseTo(response, framing, date, out.data() + start);
}

}  // namespace kv::http
