// The shared half of the two reference responders the load benchmark measures our server against:
// command-line options, the listener, the canned answers and the request-terminator scanner.
//
// A responder parses nothing: it counts request heads by their terminating empty line, notes a
// "Connection: close" header, and answers each head with a fixed answer of the same size and
// header shape as the server's index page. What is left is the cost of moving bytes, which is
// what the benchmark compares. Loopback only; built with the benchmarks, never installed.
//
// Threads: every serving thread owns its own CannedAnswers and scanners; nothing here is shared
// across threads except the listener descriptor, which the kernel arbitrates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace kv::bench {

struct ResponderOptions {
  std::string address = "127.0.0.1";
  int port = 0;
  unsigned threads = 0;       // 0: one per CPU of the affinity mask
  bool direct_files = true;   // io_uring only: registered (direct) descriptors
  bool defer_taskrun = true;  // io_uring only: single issuer and deferred task running
  bool describe = false;      // io_uring only: print the ring features granted and exit
};

// Reads argv; on a bad argument prints why to standard error and returns false.
bool ParseResponderOptions(int argc, char** argv, ResponderOptions& options, bool uring);

// A non-blocking IPv4 listener on a numeric loopback address; -1 (reason printed) on failure.
// With `reuse_port` several listeners share the port and the kernel spreads connections over
// them; options.port is set to the port bound when it was 0.
int OpenLoopbackListener(ResponderOptions& options, bool reuse_port = false);

// The number of serving threads: options.threads, or one per CPU of the affinity mask.
unsigned ServingThreads(const ResponderOptions& options);

// Runs `serve(index)` on `threads` threads and returns once all have returned (an error of one).
int RunServingThreads(unsigned threads, const std::function<int(unsigned)>& serve);

// One thread's canned answers: kMaxRepeat keep-alive answers back to back, then one answer
// carrying "Connection: close". Any run of n keep-alive answers, with or without the closing
// answer after them, is therefore one contiguous slice, so a batch goes out as one send.
class CannedAnswers {
 public:
  static constexpr size_t kMaxRepeat = 128;

  CannedAnswers();
  // Rewrites the "Date" text when the second has changed; answers keep their size.
  void Refresh(time_t now);
  // n answers (1 <= n <= kMaxRepeat), the last of them the closing one when `close_last`.
  std::string_view Slice(size_t n, bool close_last) const;
  size_t keep_alive_size() const { return keep_alive_size_; }

 private:
  std::string bytes_;
  size_t keep_alive_size_ = 0;
  time_t shown_ = 0;
};

// Counts request heads in a byte stream split anywhere, and notes whether one asked to close.
// Bytes after a closing head are not counted: the connection ends with its answer.
class RequestScanner {
 public:
  struct Heads {
    uint32_t count = 0;
    bool close = false;  // the last counted head carries "Connection: close"
  };
  Heads Feed(std::string_view bytes);
  bool closed() const { return closed_; }

 private:
  uint8_t terminator_ = 0;  // how much of CR LF CR LF has been seen
  uint8_t header_ = 0;      // how much of the close header line matched; kMiss after a mismatch
  bool close_ = false;      // the current head asked to close
  bool closed_ = false;
};

}  // namespace kv::bench
