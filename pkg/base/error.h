// Error: the value a failing operation returns instead of throwing.
//
// An Error is either empty ("no error", the default) or a failure: a kind, which callers decide
// on, and a message text, which people read (no caller looks inside the text to decide anything).
// A failure that came from a system call also keeps its errno value. It is cheap to pass and copy
// when empty (one null pointer); a failure's state is shared and immutable, so copies of a failing
// Error share one allocation. Errors are immutable and safe to share across threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kv {

enum class ErrorKind : uint8_t {
  kNone,         // not a failure (an ok() Error)
  kFailed,       // a failure of no kind below
  kInvalid,      // input that cannot be read as what it must be
  kOutOfRange,   // input that reads, but as a value beyond what is allowed
  kNotFound,     // what was asked for does not exist
  kUnsupported,  // a request this program or this system does not serve
  kBusy,         // the resource is taken (one recording at a time)
  kCancelled,    // the one who asked went away before the end
  kTimedOut,     // a wait or transfer outlived its limit
  kNoResources,  // descriptors or memory ran short
  kSystem,       // any other failed system call: errno_value() says which
};

// The kind's name in lower case ("out of range"), for test messages and diagnostics.
std::string_view ErrorKindName(ErrorKind kind);

class [[nodiscard]] Error {
 public:
  Error() = default;
  // A failure of no particular kind with the given text. An empty text still counts as a failure.
  static Error Failure(std::string message) { return Failure(ErrorKind::kFailed, std::move(message)); }
  // A failure of `kind` (kNone counts as kFailed) with the given text.
  static Error Failure(ErrorKind kind, std::string message, int errno_value = 0);

  bool ok() const { return state_ == nullptr; }
  explicit operator bool() const { return state_ != nullptr; }  // true when failed
  // The failure's text; "" when ok().
  std::string_view message() const { return state_ ? std::string_view(state_->message) : std::string_view(); }
  // kNone when ok().
  ErrorKind kind() const { return state_ ? state_->kind : ErrorKind::kNone; }
  bool Is(ErrorKind kind) const { return this->kind() == kind; }
  // The errno value of a failure that came from a system call; 0 otherwise.
  int errno_value() const { return state_ ? state_->errno_value : 0; }

  // Wraps this failure's text behind a prefix ("prefix" + message), keeping its kind and errno
  // value. An ok() error stays ok().
  Error Wrap(std::string_view prefix) const;

 private:
  struct State {
    ErrorKind kind;
    int errno_value;
    std::string message;
  };
  explicit Error(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// The one place that turns errno values into Errors: "strerror text" or "what: strerror text",
// with the system message in the platform's wording, the errno value kept and a kind from it
// (ETIMEDOUT is kTimedOut, ENOENT kNotFound, EMFILE, ENFILE, ENOMEM and ENOBUFS kNoResources,
// ECANCELED kCancelled, EBUSY kBusy, ERANGE kOutOfRange, EINVAL kInvalid, ENOSYS and EOPNOTSUPP
// kUnsupported, any other kSystem).
Error ErrnoError(int errno_value);
Error ErrnoError(std::string_view what, int errno_value);
// The platform's message for an errno value, as strerror gives it.
std::string ErrnoMessage(int errno_value);

}  // namespace kv
