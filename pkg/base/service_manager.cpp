/*
 * Takes over a listening socket left on descriptor 3, reports states to a service manager by Unix
 * datagram, and re-executes the program with its listener in place. Taking and re-executing are
 * two ends of one path: ExecuteSelfWithListener writes the variables that TakePassedListener, in
 * the next image, checks against its own process id and erases. All three read the process
 * environment, and TakePassedListener also changes it, so it has to run before other threads do.
 */
#include "pkg/base/service_manager.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace kv {
namespace {

constexpr std::string_view kListenPid = "LISTEN_PID";
constexpr std::string_view kListenFds = "LISTEN_FDS";
constexpr std::string_view kListenNames = "LISTEN_FDNAMES";
// The name an image gives the listener it opened itself when it hands it to the next image.
constexpr std::string_view kOwnListenerName = "kestrel-vitrine-own";

// A decimal count or process id; -1 for anything else.
long ParseDecimal(const char* text) {
  if (text == nullptr || *text == '\0') return -1;
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, hence the reset. "3x" fails at the leftover
  // x, while "+3" is accepted as 3.
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 0) return -1;
  return value;
}

bool IsHandOverVariable(std::string_view entry) {
  for (std::string_view name : {kListenPid, kListenFds, kListenNames}) {
    // The '=' must follow the name directly: LISTEN_FDS=1 matches, while LISTEN_FDS_X=1 has '_' at
    // index 10 and does not. The size test comes first so that this index exists.
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<PassedListener> TakePassedListener() {
  const long pid = ParseDecimal(std::getenv(std::string(kListenPid).c_str()));
  const long count = ParseDecimal(std::getenv(std::string(kListenFds).c_str()));
  const char* names = std::getenv(std::string(kListenNames).c_str());
  // Compared before the loop below, since unsetenv may invalidate the pointer that getenv
  // returned.
  const bool own = names != nullptr && names == kOwnListenerName;
  for (std::string_view name : {kListenPid, kListenFds, kListenNames}) {
    unsetenv(std::string(name).c_str());
  }
  // Missing or malformed variables parse to -1, which equals no process id and is no positive
  // count, so they end here without an error and descriptor 3 stays untouched.
  if (pid != static_cast<long>(getpid()) || count <= 0) return PassedListener();
  if (count != 1) {
    return Error::Failure("passed sockets: " + std::to_string(count) +
                          " given, one listening socket expected");
  }
  UniqueFd fd(kFirstPassedDescriptor);
  int listening = 0;
  socklen_t size = sizeof listening;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0) {
    // Not even a socket: the descriptor is not ours to close.
    const int error = errno;
    fd.release();
    return ErrnoError("passed socket", error);
  }
  int type = 0;
  size = sizeof type;
  if (listening == 0 || getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) {
    return Error::Failure("passed socket: not a listening stream socket");
  }
  fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  return PassedListener{std::move(fd), own};
}

Error NotifyServiceManager(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == '\0') return Error();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(path);
  // A length equal to the array's size is refused too, which leaves a zero byte after a file path.
  if ((path[0] != '/' && path[0] != '@') || length >= sizeof address.sun_path) {
    return Error::Failure("NOTIFY_SOCKET: not a socket path");
  }
  std::memcpy(address.sun_path, path, length);
  if (path[0] == '@') address.sun_path[0] = '\0';  // an abstract name
  const UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return ErrnoError("notify", errno);
  // No terminator is counted, because in an abstract name every byte within the size belongs to
  // the name: "@abc" gives the offset plus 4.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const ssize_t sent = sendto(socket.get(), state.data(), state.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&address), size);
  if (sent < 0) return ErrnoError("notify", errno);
  return Error();
}

Error ExecuteSelfWithListener(int listener, bool own, char* const argv[]) {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!IsHandOverVariable(*entry)) variables.emplace_back(*entry);
  }
  variables.push_back(std::string(kListenFds) + "=1");
  variables.push_back(std::string(kListenPid) + "=" + std::to_string(getpid()));
  if (own) variables.push_back(std::string(kListenNames) + "=" + std::string(kOwnListenerName));
  std::vector<char*> envp;
  // The pointers reach into the strings of `variables`, so nothing may be added to that vector
  // from here on.
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  if (listener != kFirstPassedDescriptor && dup2(listener, kFirstPassedDescriptor) < 0) {
    return ErrnoError("dup2", errno);
  }
  // dup2 gives a descriptor without close-on-exec; the one already in place keeps its flag.
  fcntl(kFirstPassedDescriptor, F_SETFD, 0);
  execve("/proc/self/exe", argv, envp.data());
  return ErrnoError("execve", errno);
}

}  // namespace kv
