#include "pkg/config/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/base/ascii.h"
#include "pkg/base/error.h"
#include "pkg/base/unique_fd.h"

namespace kv::config {
namespace {

// "open x: is a directory": the operation, the name and the system's message with its first
// letter lowered, as these errors read in the rest of the message.
Error SystemError(std::string_view operation, std::string_view display, int errno_value) {
  std::string message = ErrnoMessage(errno_value);
  if (!message.empty()) message[0] = ascii::ToLower(message[0]);
  std::string text(operation);
  text += ' ';
  text += display;
  text += ": ";
  text += message;
  return Error::Failure(std::move(text));
}

}  // namespace

Result<std::string> ReadLocalFile(const std::string& path, std::string_view display) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    std::string text = "Cannot read from file: '";
    text += display;
    text += "' because it does not exist.";
    return Error::Failure(std::move(text));
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return SystemError("open", display, errno);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("read", display, errno);
    if (n == 0) return bytes;
    if (bytes.size() + static_cast<size_t>(n) > kMaxDocumentBytes) {
      std::string text = "read ";
      text += display;
      text += ": document is larger than 64 MiB";
      return Error::Failure(std::move(text));
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace kv::config
