/*
 * Opens the listening socket and renders socket addresses as text. ListenTcp resolves the name,
 * picks one address from the result, then runs socket, setsockopt, bind and listen on it; a
 * failing step ends the call with its own message. FormatAddress serves both those messages and
 * ListenerAddress, so the two print an address in the same form.
 */
#include "pkg/profiling/service/service_listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string>

#include "pkg/base/error.h"

namespace kv::profiling {
namespace {

struct AddrInfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

// The port is stored in network byte order, so 6060 lies in memory as 17 AC, and a little-endian
// host would print 44055 without ntohs. IPv6 gets brackets to keep its own colons apart from the
// one before the port.
std::string FormatAddress(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  return "?";
}

// The result points into the caller's list and lives only as long as it does.
const addrinfo* PreferIpv4(const addrinfo* list) {
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) return entry;
  }
  return list;
}

}  // namespace

Result<UniqueFd> ListenTcp(std::string_view host, std::string_view port) {
  // getaddrinfo needs NUL-terminated strings, which a string_view does not promise.
  std::string host_text(host);
  std::string port_text(port);
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  if (int status = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &raw); status != 0) {
    // With EAI_SYSTEM the real cause is in errno.
    std::string reason = status == EAI_SYSTEM ? ErrnoMessage(errno) : ::gai_strerror(status);
    return Error::Failure("listen tcp " + host_text + ":" + port_text + ": lookup " + host_text + ": " +
                          reason);
  }
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  const addrinfo* chosen = PreferIpv4(list.get());
  // From here on messages name the resolved address, not the host as given.
  std::string what = "listen tcp " + FormatAddress(chosen->ai_addr);

  UniqueFd fd(::socket(chosen->ai_family, chosen->ai_socktype | SOCK_CLOEXEC, chosen->ai_protocol));
  if (!fd.valid()) return ErrnoError(what + ": socket", errno);
  int on = 1;
  // Lets a restarted process listen again while old connections linger in TIME_WAIT.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return ErrnoError(what + ": setsockopt", errno);
  }
  if (::bind(fd.get(), chosen->ai_addr, chosen->ai_addrlen) != 0) return ErrnoError(what + ": bind", errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return ErrnoError(what + ": listen", errno);
  return fd;
}

std::string ListenerAddress(int listen_fd) {
  sockaddr_storage address = {};
  socklen_t size = sizeof address;
  if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return "?";
  return FormatAddress(reinterpret_cast<const sockaddr*>(&address));
}

}  // namespace kv::profiling
