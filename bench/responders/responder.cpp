/*
 * Supplies what both responders share: option parsing, the loopback listener, the thread runner,
 * the prebuilt answers and the scanner that counts request heads. A responder parses its options
 * first, opens its listener, then runs one serving function per thread. There, bytes read go
 * through the scanner, whose count decides how many answers to slice from the prebuilt buffer.
 * Building all answers once leaves only the date text to rewrite while serving.
 */
#include "bench/responders/responder.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace kv::bench {
namespace {

constexpr std::string_view kStatusLine = "HTTP/1.1 200 OK\r\n";
constexpr std::string_view kDateName = "Date: ";
constexpr size_t kDateSize = 29;  // "Mon, 21 Dec 2026 09:07:50 GMT"

std::string Answer(bool close) {
  std::tm local{};
  time_t now = time(nullptr);
  localtime_r(&now, &local);
  std::string body = "<div class=\"copyright\">&copy; " + std::to_string(local.tm_year + 1900) + "</div>";
  std::string head = std::string(kStatusLine) + std::string(kDateName) + std::string(kDateSize, ' ') +
                     "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (close) head += "Connection: close\r\n";
  return head + "\r\n" + body;
}

// Clears errno first because strtoul reports overflow only there. An empty string fails on `end !=
// text`, "80x" on the leftover character, and "-1" wraps to a huge value that exceeds `most`.
bool ParseUnsigned(const char* text, unsigned long most, unsigned long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtoul(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && value <= most;
}

}  // namespace

bool ParseResponderOptions(int argc, char** argv, ResponderOptions& options, bool uring) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Guards the reads of argv[i + 1]: an option given last without its value falls through to the
    // usage message.
    bool has_value = i + 1 < argc;
    unsigned long value = 0;
    if (arg == "--address" && has_value) {
      options.address = argv[++i];
    } else if (arg == "--port" && has_value && ParseUnsigned(argv[i + 1], 65535, value)) {
      options.port = static_cast<int>(value);
      ++i;
    } else if (arg == "--threads" && has_value && ParseUnsigned(argv[i + 1], 1024, value)) {
      options.threads = static_cast<unsigned>(value);
      ++i;
    } else if (uring && arg == "--plain-files") {
      options.direct_files = false;
    } else if (uring && arg == "--no-defer-taskrun") {
      options.defer_taskrun = false;
    } else if (uring && arg == "--describe") {
      options.describe = true;
    } else {
      std::fprintf(
          stderr, "%s: bad argument %s\nusage: %s [--address 127.0.0.1] [--port N] [--threads N]%s\n",
          argv[0], argv[i], argv[0], uring ? " [--plain-files] [--no-defer-taskrun] [--describe]" : "");
      return false;
    }
  }
  return true;
}

int OpenLoopbackListener(ResponderOptions& options, bool reuse_port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(options.port));
  if (inet_pton(AF_INET, options.address.c_str(), &addr.sin_addr) != 1 ||
      (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
    std::fprintf(stderr, "responder: %s is not a numeric loopback address\n", options.address.c_str());
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      (reuse_port && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 65535) != 0 ||
      // Accepted sockets inherit it, as the server's do: answers go out whole.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    // Printed before close, which could overwrite the errno of the call that failed.
    std::fprintf(stderr, "responder: listen on %s:%d: %s\n", options.address.c_str(), options.port,
                 std::strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  socklen_t size = sizeof addr;
  // Writing the chosen port back lets a caller that opens several listeners with the same options
  // bind the rest to that port.
  if (options.port == 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
    options.port = ntohs(addr.sin_port);
  }
  return fd;
}

unsigned ServingThreads(const ResponderOptions& options) {
  if (options.threads != 0) return options.threads;
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
}

int RunServingThreads(unsigned threads, const std::function<int(unsigned)>& serve) {
  std::vector<std::thread> pool;
  // Sized before any thread starts, so each thread writes its own element and the vector never
  // reallocates. The calling thread serves index 0, hence `threads` must be at least 1.
  std::vector<int> results(threads, 0);
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&, i] { results[i] = serve(i); });
  results[0] = serve(0);
  for (auto& t : pool) t.join();
  for (int r : results) {
    if (r != 0) return r;
  }
  return 0;
}

CannedAnswers::CannedAnswers() {
  std::string keep_alive = Answer(false);
  keep_alive_size_ = keep_alive.size();
  // The closing answer is 19 bytes longer than a keep-alive one ("Connection: close" and CR LF),
  // which the spare 32 cover.
  bytes_.reserve(keep_alive_size_ * kMaxRepeat + keep_alive_size_ + 32);
  for (size_t i = 0; i < kMaxRepeat; ++i) bytes_ += keep_alive;
  bytes_ += Answer(true);
  Refresh(time(nullptr));
}

void CannedAnswers::Refresh(time_t now) {
  if (now == shown_) return;
  shown_ = now;
  std::tm utc{};
  gmtime_r(&now, &utc);
  // One byte more than the date for strftime's terminating NUL, which the copies below leave out.
  char date[kDateSize + 1];
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  size_t at = kStatusLine.size() + kDateName.size();
  // The bound is inclusive to reach the closing answer, which starts at kMaxRepeat *
  // keep_alive_size_ and has its date at the same offset, 17 + 6 = 23. Overwriting in place keeps
  // offsets into a partly sent slice valid.
  for (size_t i = 0; i <= kMaxRepeat; ++i) std::memcpy(&bytes_[i * keep_alive_size_ + at], date, kDateSize);
}

std::string_view CannedAnswers::Slice(size_t n, bool close_last) const {
  size_t keep_alive = close_last ? n - 1 : n;
  // Keep-alive runs are taken from the end of the block so that they touch the closing answer. For
  // n = 3 with close_last, two keep-alive answers start at index 126 and the slice runs to the
  // buffer's end; without it, three start at index 125.
  size_t begin = (kMaxRepeat - keep_alive) * keep_alive_size_;
  size_t end = close_last ? bytes_.size() : kMaxRepeat * keep_alive_size_;
  return std::string_view(bytes_).substr(begin, end - begin);
}

RequestScanner::Heads RequestScanner::Feed(std::string_view bytes) {
  // The leading newline and trailing CR make this match a whole header line, not part of a longer
  // one.
  static constexpr std::string_view kClose = "\nconnection: close\r";
  static constexpr uint8_t kMiss = 0xff;
  Heads heads;
  for (char raw : bytes) {
    if (closed_) break;
    char c = (raw >= 'A' && raw <= 'Z') ? static_cast<char>(raw + ('a' - 'A')) : raw;
    // The kMiss test must come first, as 0xff is no valid index into kClose.
    if (header_ != kMiss && c == kClose[header_]) {
      if (++header_ == kClose.size()) {
        close_ = true;
        header_ = kMiss;
      }
    } else {
      // After a mismatch only a newline can start another attempt, and it already counts as the
      // first matched character.
      header_ = c == '\n' ? 1 : kMiss;
    }
    static constexpr std::string_view kEnd = "\r\n\r\n";
    // Progress lives in a member, so a terminator split between two reads still counts once.
    if (raw == kEnd[terminator_]) {
      if (++terminator_ < kEnd.size()) continue;
      terminator_ = 0;
      ++heads.count;
      heads.close = close_;
      closed_ = close_;
      close_ = false;
    } else {
      // A CR that breaks the match may itself begin the next terminator.
      terminator_ = raw == '\r' ? 1 : 0;
    }
  }
  return heads;
}

}  // namespace kv::bench
