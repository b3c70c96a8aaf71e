#include "pkg/config/yaml_reader_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "pkg/base/error.h"

namespace kv::config {
namespace {

constexpr uint8_t kFailureRecord = 0xff;
constexpr int kProgressMillis = 60'000;
constexpr size_t kChunk = 64 * 1024;

// One event or the reader's failure; its texts follow it, in this order.
struct RecordHead {
  uint8_t type = 0;  // a YamlEventType, or kFailureRecord (text: the message)
  uint8_t plain = 0;
  uint8_t tagged = 0;
  uint8_t unused = 0;
  int32_t line = 0;
  uint32_t text = 0;
  uint32_t tag = 0;
  uint32_t anchor = 0;
};

// The child's side: records gathered in chunks and written whole.
class RecordWriter {
 public:
  explicit RecordWriter(int fd) : fd_(fd) {}

  void Event(const YamlEvent& event) {
    RecordHead head;
    head.type = static_cast<uint8_t>(event.type);
    head.plain = event.plain;
    head.tagged = event.tagged;
    head.line = event.line;
    Put(head, event.text, event.tag, event.anchor);
  }

  void Failure(std::string_view message) {
    RecordHead head;
    head.type = kFailureRecord;
    Put(head, message, {}, {});
  }

  void Flush() {
    size_t at = 0;
    while (at < out_.size()) {
      const ssize_t n = ::write(fd_, out_.data() + at, out_.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(1);  // the parent stopped listening
      at += static_cast<size_t>(n);
    }
    out_.clear();
  }

 private:
  void Put(RecordHead head, std::string_view text, std::string_view tag, std::string_view anchor) {
    head.text = static_cast<uint32_t>(text.size());
    head.tag = static_cast<uint32_t>(tag.size());
    head.anchor = static_cast<uint32_t>(anchor.size());
    out_.append(reinterpret_cast<const char*>(&head), sizeof head);
    out_ += text;
    out_ += tag;
    out_ += anchor;
    if (out_.size() >= kChunk) Flush();
  }

  int fd_;
  std::string out_;
};

[[noreturn]] void RunReader(std::string_view bytes, int fd) {
  // The library's faults are this child's plain end by its signal: not a report on the parent's
  // standard error, nor a handler of the parent's (a crash report, a stack print) run here.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) ::dup2(null, STDERR_FILENO);
  for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGPIPE})
    ::signal(signal, SIG_DFL);
  RecordWriter out(fd);
  YamlEventReader reader(bytes);
  YamlEvent event;
  for (;;) {
    if (Error error = reader.Next(event)) {
      out.Failure(error.message());
      break;
    }
    out.Event(event);
    if (event.type == YamlEventType::kDocumentEnd || event.type == YamlEventType::kStreamEnd) break;
  }
  out.Flush();
  ::_exit(0);
}

}  // namespace

IsolatedYamlEvents::IsolatedYamlEvents(std::string_view bytes) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    start_error_ = Error::Failure("yaml: cannot start the YAML reader: " + ErrnoMessage(errno));
    return;
  }
  child_ = ::fork();
  if (child_ == 0) {
    ::close(fds[0]);
    RunReader(bytes, fds[1]);
  }
  const int fork_errno = errno;
  ::close(fds[1]);
  from_child_.reset(fds[0]);
  if (child_ < 0) {
    start_error_ = Error::Failure("yaml: cannot start the YAML reader: " + ErrnoMessage(fork_errno));
    from_child_.reset();
  }
}

IsolatedYamlEvents::~IsolatedYamlEvents() {
  from_child_.reset();
  if (child_ <= 0) return;
  ::kill(child_, SIGKILL);
  int status = 0;
  while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
  }
}

// Reads `size` bytes of the stream into `to`; false when the child closed its end, went quiet
// for too long, or the pipe failed.
bool IsolatedYamlEvents::Fill(void* to, size_t size) {
  char* out = static_cast<char*>(to);
  while (size > 0) {
    if (read_at_ == buffer_.size()) {
      pollfd ready{from_child_.get(), POLLIN, 0};
      const int polled = ::poll(&ready, 1, kProgressMillis);
      if (polled < 0 && errno == EINTR) continue;
      if (polled == 0) quiet_ = true;
      if (polled <= 0) return false;
      buffer_.resize(kChunk);
      const ssize_t n = ::read(from_child_.get(), buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) {
        buffer_.clear();
        read_at_ = 0;
        continue;
      }
      buffer_.resize(n > 0 ? static_cast<size_t>(n) : 0);
      read_at_ = 0;
      if (n <= 0) return false;
    }
    const size_t take = std::min(size, buffer_.size() - read_at_);
    std::memcpy(out, buffer_.data() + read_at_, take);
    read_at_ += take;
    out += take;
    size -= take;
  }
  return true;
}

Error IsolatedYamlEvents::Next(YamlEvent& event) {
  if (!start_error_.ok()) return start_error_;
  RecordHead head;
  if (!Fill(&head, sizeof head)) return ChildEnded();
  text_.resize(head.text);
  tag_.resize(head.tag);
  anchor_.resize(head.anchor);
  if (!Fill(text_.data(), text_.size()) || !Fill(tag_.data(), tag_.size()) ||
      !Fill(anchor_.data(), anchor_.size())) {
    return ChildEnded();
  }
  if (head.type == kFailureRecord) return Error::Failure(text_);
  event = YamlEvent{};
  event.type = static_cast<YamlEventType>(head.type);
  event.line = head.line;
  event.plain = head.plain != 0;
  event.tagged = head.tagged != 0;
  event.text = text_;
  event.tag = tag_;
  event.anchor = anchor_;
  return Error();
}

// The child stopped before its answer was whole: a fault of the reader, or a minute without
// progress (then it is ended here).
Error IsolatedYamlEvents::ChildEnded() {
  from_child_.reset();
  if (quiet_) ::kill(child_, SIGKILL);
  int status = 0;
  pid_t reaped = -1;
  while ((reaped = ::waitpid(child_, &status, 0)) < 0 && errno == EINTR) {
  }
  child_ = -1;
  std::string text = "yaml: the YAML reader failed on this document";
  if (quiet_) {
    text = "yaml: the YAML reader made no progress for 60 s";
  } else if (reaped > 0 && WIFSIGNALED(status)) {
    text += " (signal " + std::to_string(WTERMSIG(status)) + ")";
  }
  start_error_ = Error::Failure(std::move(text));
  return start_error_;
}

}  // namespace kv::config
