/*
 * Builds a complete 503 answer in a caller's buffer and can send it on a socket. The helpers each
 * write at a position and return the one after it, so the parts chain without a separate length
 * count.
 */
#include "pkg/http/wire/service_unavailable.h"

#include <sys/socket.h>

#include <cstring>

namespace kv::http {
namespace {

// Any new wording must keep the answer within kServiceUnavailableMaxSize: with this 75-byte body
// and a 29-byte date it comes to 213 of 256.
constexpr std::string_view kConcurrencyBody =
    "The connection cannot be served because the concurrency limit was exceeded\n";
constexpr std::string_view kOutOfMemoryBody =
    "The connection cannot be served because the server is out of memory\n";

char* Put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// Digits come out lowest first and are copied back reversed: 75 is stored as "57". Twenty places
// hold the largest 64-bit value.
char* PutDecimal(char* out, size_t value) {
  char digits[20];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count != 0) *out++ = digits[--count];
  return out;
}

}  // namespace

size_t ComposeServiceUnavailable(char* out, std::string_view date, Unavailable why) {
  std::string_view body = why == Unavailable::kOutOfMemory ? kOutOfMemoryBody : kConcurrencyBody;
  char* at = Put(out, "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nDate: ");
  at = Put(at, date);
  at = Put(at, "\r\nContent-Type: text/plain\r\nContent-Length: ");
  at = PutDecimal(at, body.size());
  at = Put(at, "\r\n\r\n");
  at = Put(at, body);
  return static_cast<size_t>(at - out);
}

void SendServiceUnavailable(int fd, std::string_view date, Unavailable why) {
  char answer[kServiceUnavailableMaxSize];
  size_t size = ComposeServiceUnavailable(answer, date, why);
  ssize_t sent = send(fd, answer, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)sent;  // a failure leaves nothing to do: the connection closes either way
}

}  // namespace kv::http
