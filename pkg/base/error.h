// Error: the value a failing operation returns instead of throwing.
//
// An Error is either empty ("no error", the default) or holds a message text. It is cheap to pass
// and copy when empty (one null pointer); a failure carries a shared, immutable text, so copies
// of a failing Error share one allocation. Errors are immutable and safe to share across threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kv {

class [[nodiscard]] Error {
 public:
  Error() = default;
  // A failure with the given text. An empty text still counts as a failure.
  static Error Failure(std::string message) {
    return Error(std::make_shared<const std::string>(std::move(message)));
  }

  bool ok() const { return message_ == nullptr; }
  explicit operator bool() const { return message_ != nullptr; }  // true when failed
  // The failure's text; "" when ok().
  std::string_view message() const { return message_ ? std::string_view(*message_) : std::string_view(); }

  // Wraps this failure's text behind a prefix ("prefix" + message). An ok() error stays ok().
  Error Wrap(std::string_view prefix) const {
    if (ok()) return *this;
    std::string text(prefix);
    text += *message_;
    return Failure(std::move(text));
  }

 private:
  explicit Error(std::shared_ptr<const std::string> m) : message_(std::move(m)) {}
  std::shared_ptr<const std::string> message_;
};

// The one place that turns errno values into Errors: "strerror text" or "what: strerror text",
// with the system message in the platform's wording.
Error ErrnoError(int errno_value);
Error ErrnoError(std::string_view what, int errno_value);
// The platform's message for an errno value, as strerror gives it.
std::string ErrnoMessage(int errno_value);

}  // namespace kv
