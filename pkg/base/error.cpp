/*
 * Builds Error values out of errno numbers and message texts. Both ErrnoError overloads take their
 * text from ErrnoMessage and their kind from KindOfErrno, then go through Error::Failure, which
 * allocates the shared state. Wrap goes through it too, so a wrapped error gets a state of its own
 * and the error it came from is left untouched.
 */
#include "pkg/base/error.h"

#include <cerrno>
#include <cstring>

namespace kv {
namespace {

ErrorKind KindOfErrno(int errno_value) {
  switch (errno_value) {
    case ETIMEDOUT:
      return ErrorKind::kTimedOut;
    case ENOENT:
      return ErrorKind::kNotFound;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
      return ErrorKind::kNoResources;
    case ECANCELED:
      return ErrorKind::kCancelled;
    case EBUSY:
      return ErrorKind::kBusy;
    case ERANGE:
      return ErrorKind::kOutOfRange;
    case EINVAL:
      return ErrorKind::kInvalid;
    case ENOSYS:
    case EOPNOTSUPP:
      return ErrorKind::kUnsupported;
    default:
      return ErrorKind::kSystem;
  }
}

}  // namespace

std::string_view ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNone:
      return "none";
    case ErrorKind::kFailed:
      return "failed";
    case ErrorKind::kInvalid:
      return "invalid";
    case ErrorKind::kOutOfRange:
      return "out of range";
    case ErrorKind::kNotFound:
      return "not found";
    case ErrorKind::kUnsupported:
      return "unsupported";
    case ErrorKind::kBusy:
      return "busy";
    case ErrorKind::kCancelled:
      return "cancelled";
    case ErrorKind::kTimedOut:
      return "timed out";
    case ErrorKind::kNoResources:
      return "no resources";
    case ErrorKind::kSystem:
      return "system";
  }
  // Reached when the value matches no enumerator, as after a cast from an integer. The switch has
  // no default, so a compiler can warn when a new kind lacks its name here.
  return "unknown";
}

Error Error::Failure(ErrorKind kind, std::string message, int errno_value) {
  // ok() looks at the state pointer alone, so a failure that kept kNone would be failed and yet
  // report the kind of no error.
  if (kind == ErrorKind::kNone) kind = ErrorKind::kFailed;
  return Error(std::make_shared<const State>(State{kind, errno_value, std::move(message)}));
}

Error Error::Wrap(std::string_view prefix) const {
  // An ok() error has a null state_, which the lines below dereference.
  if (ok()) return *this;
  std::string text(prefix);
  text += state_->message;
  return Failure(state_->kind, std::move(text), state_->errno_value);
}

std::string ErrnoMessage(int errno_value) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be the buffer.
  const char* text = strerror_r(errno_value, buffer, sizeof buffer);
  // The copy is made while the buffer still lives, since text may point into it.
  return std::string(text);
}

Error ErrnoError(int errno_value) {
  return Error::Failure(KindOfErrno(errno_value), ErrnoMessage(errno_value), errno_value);
}

Error ErrnoError(std::string_view what, int errno_value) {
  std::string text(what);
  text += ": ";
  text += ErrnoMessage(errno_value);
  return Error::Failure(KindOfErrno(errno_value), std::move(text), errno_value);
}

}  // namespace kv
