// The listening socket of the profiling service: a TCP listener on a host name and port, the
// first IPv4 address the name resolves to (or its first address when it has no IPv4 one).
// Blocking; any thread may call it.
#pragma once

#include <string_view>

#include "pkg/base/result.h"
#include "pkg/base/unique_fd.h"

namespace kv::profiling {

// Failures read "listen tcp <address>:<port>: <step>: <system message>", for example
// "listen tcp 127.0.0.1:6060: bind: Address already in use", or "listen tcp <host>:<port>:
// lookup <host>: <resolver message>" when the name does not resolve.
Result<UniqueFd> ListenTcp(std::string_view host, std::string_view port);

// The listener's own address in the same form ("127.0.0.1:6060"), for accept failures.
std::string ListenerAddress(int listen_fd);

}  // namespace kv::profiling
