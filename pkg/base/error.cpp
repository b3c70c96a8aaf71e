#include "pkg/base/error.h"

#include <cstring>

namespace kv {

std::string ErrnoMessage(int errno_value) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be the buffer.
  const char* text = strerror_r(errno_value, buffer, sizeof buffer);
  return std::string(text);
}

Error ErrnoError(int errno_value) { return Error::Failure(ErrnoMessage(errno_value)); }

Error ErrnoError(std::string_view what, int errno_value) {
  std::string text(what);
  text += ": ";
  text += ErrnoMessage(errno_value);
  return Error::Failure(std::move(text));
}

}  // namespace kv
