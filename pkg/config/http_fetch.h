// One HTTP GET of a configuration document (libcurl), its whole body taken whatever the status.
//
// Redirects (301, 302, 303, 307, 308) are followed by this code, not libcurl, so that each hop
// gets the proxy of its own scheme (proxy_environment.h) and only http and https are ever spoken.
// Server certificates are verified against the system store, or against SSL_CERT_FILE (a file)
// and SSL_CERT_DIR (a directory) when those are set. The TCP connection must be made within
// `connect` and the TLS handshake within `tls_handshake` of the connection (through a proxy, the
// tunnel's set-up counts toward the handshake). The exchange as a whole has no limit, but one that
// receives nothing for `silence` (no byte on the connection: TCP, TLS, a proxy's answer, the
// headers or the body) gives up, so a peer that accepts and never answers cannot hold the start
// forever; a slow peer that keeps sending finishes whatever its pace.
// Blocking; runs on the calling thread and shares no state but libcurl's global set-up, done once.
#pragma once

#include <chrono>
#include <string>

#include "pkg/base/result.h"

namespace kv::config {

struct FetchLimits {
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds tls_handshake{10'000};
  std::chrono::milliseconds silence{60'000};
  int max_redirects = 10;
};

// The response body of a GET of `url`. Fails with the bare reason ("stopped after 10 redirects",
// "SSL certificate problem: ...", "TLS handshake timeout", "nothing received for 60000 ms",
// "response body is larger than 64 MiB"); a reason never holds a password of the URL, of a proxy
// used or of a redirect target: each is written "***" (RedactPassword, by the URL's structure).
Result<std::string> FetchUrl(const std::string& url, const FetchLimits& limits = {});

}  // namespace kv::config
