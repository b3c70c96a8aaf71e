#include "pkg/config/http_fetch.h"

#include <curl/curl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "pkg/config/file_reader.h"
#include "pkg/config/proxy_environment.h"
#include "pkg/config/url_reference.h"

namespace kv::config {
namespace {

using Clock = std::chrono::steady_clock;

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// What the callbacks of one transfer share with the code that runs it.
struct Transfer {
  CURL* handle = nullptr;
  FetchLimits limits;
  bool https = false;
  Clock::time_point started;
  std::optional<Clock::time_point> connected_at;  // first seen with a connected socket
  Clock::time_point heard_at;                     // last tick that saw new bytes arrive
  uint64_t received = 0;                          // bytes the kernel took in, as last seen
  std::vector<int> sockets;                       // opened for this handle, not yet closed
  std::string body;
  std::string abort_reason;  // set when a callback stopped the transfer
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (transfer->body.size() + n > kMaxDocumentBytes) {
    transfer->abort_reason = "response body is larger than 64 MiB";
    return 0;
  }
  transfer->body.append(data, n);
  return n;
}

curl_off_t InfoMicros(CURL* handle, CURLINFO info) {
  curl_off_t value = 0;
  if (curl_easy_getinfo(handle, info, &value) != CURLE_OK) return 0;
  return value;
}

// libcurl reports its connect time only once TCP and TLS are both done, so the sockets are opened
// here, where their descriptors can be watched for the moment the TCP connection stands.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* transfer = static_cast<Transfer*>(user);
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  transfer->sockets.push_back(fd);
  return fd;
}

int OnCloseSocket(void* user, curl_socket_t fd) {
  auto* transfer = static_cast<Transfer*>(user);
  std::erase(transfer->sockets, fd);
  return ::close(fd);
}

bool AnySocketConnected(const Transfer& transfer) {
  for (const int fd : transfer.sockets) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) return true;
  }
  return false;
}

// Bytes the kernel has received on the transfer's open sockets (TCP_INFO), whatever they carry:
// TLS records, a proxy's answer, headers or body, so a peer sending a byte a second is heard.
uint64_t BytesReceived(const Transfer& transfer) {
  uint64_t total = 0;
  for (const int fd : transfer.sockets) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
        length >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
      total += info.tcpi_bytes_received;
    }
  }
  return total;
}

// A transfer that has heard nothing for the silence limit is given up, in any phase. Any change
// of the count is news: a socket closed for a new one lowers it.
bool TooLongSilent(Transfer& transfer, Clock::time_point now) {
  const uint64_t received = BytesReceived(transfer);
  if (received != transfer.received) {
    transfer.received = received;
    transfer.heard_at = now;
    return false;
  }
  return now - transfer.heard_at > transfer.limits.silence;
}

// Splits libcurl's single connection phase into the two limits: the TCP connection, counted from
// the start, then the TLS handshake, counted from the first tick that sees a connected socket.
// Ticks come with socket activity and at least once a second. Once the request has gone out
// (pre-transfer time set), the connection phase is over and only silence is timed.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  const Clock::time_point now = Clock::now();
  if (TooLongSilent(*transfer, now)) {
    transfer->abort_reason =
        "nothing received for " + std::to_string(transfer->limits.silence.count()) + " ms";
    return 1;
  }
  if (InfoMicros(transfer->handle, CURLINFO_PRETRANSFER_TIME_T) > 0) return 0;
  if (!transfer->connected_at) {
    if (AnySocketConnected(*transfer)) {
      transfer->connected_at = now;
    } else if (now - transfer->started > transfer->limits.connect) {
      transfer->abort_reason =
          "connection timed out after " + std::to_string(transfer->limits.connect.count()) + " ms";
      return 1;
    }
    return 0;
  }
  if (transfer->https && InfoMicros(transfer->handle, CURLINFO_APPCONNECT_TIME_T) == 0 &&
      now - *transfer->connected_at > transfer->limits.tls_handshake) {
    transfer->abort_reason = "TLS handshake timeout";
    return 1;
  }
  return 0;
}

bool GlobalInit() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code == CURLE_OK;
}

std::string_view SchemeOf(std::string_view url) {
  const size_t colon = url.find(':');
  return colon == std::string_view::npos ? std::string_view() : url.substr(0, colon);
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

const char* NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// Settings that stay the same for every hop.
void SetCommonOptions(Transfer& transfer, const FetchLimits& limits) {
  CURL* h = transfer.handle;
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_USERAGENT, "kestrel-vitrine");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* file = NonEmptyEnv("SSL_CERT_FILE")) {
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, file);
  }
  if (const char* dir = NonEmptyEnv("SSL_CERT_DIR")) {
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, dir);
  }
  // libcurl's own connect time-out spans TCP and TLS together; it stays as a backstop behind the
  // progress callback, which enforces the two limits one after the other.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>((limits.connect + limits.tls_handshake).count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &transfer);
}

// The URLs a message of this fetch could show with a password: the URL, every hop's proxy and
// every redirect target. A proxy may be written without a scheme ("user:pw@host:port").
class Secrets {
 public:
  void AddUrl(std::string_view url) {
    const bool has_scheme = url.find("://") != std::string_view::npos;
    const std::string full = has_scheme ? std::string(url) : "http://" + std::string(url);
    std::string shown = RedactPassword(full);
    if (shown == full) return;
    if (!has_scheme) shown.erase(0, 7);
    urls_.push_back({std::string(url), std::move(shown)});
  }

  // `text` with each of those URLs, wherever it is quoted whole, written with its password
  // hidden, and then every other URL in it read for a password by its structure alone.
  std::string Hide(std::string text) const {
    for (const auto& [written, shown] : urls_) {
      for (size_t at = text.find(written); at != std::string::npos;
           at = text.find(written, at + shown.size())) {
        text.replace(at, written.size(), shown);
      }
    }
    return RedactPasswordsInText(text);
  }

 private:
  std::vector<std::pair<std::string, std::string>> urls_;  // as written, as shown
};

}  // namespace

Result<std::string> FetchUrl(const std::string& url, const FetchLimits& limits) {
  Secrets secrets;
  secrets.AddUrl(url);
  if (!GlobalInit()) return Error::Failure("cannot set up the HTTP client");
  // The transfer outlives the handle: cleaning the handle up closes its sockets through
  // OnCloseSocket, which still needs the transfer.
  Transfer transfer;
  char detail[CURL_ERROR_SIZE];
  CurlHandle handle(curl_easy_init());
  if (!handle) return Error::Failure("cannot set up the HTTP client");
  transfer.handle = handle.get();
  transfer.limits = limits;
  SetCommonOptions(transfer, limits);
  curl_easy_setopt(handle.get(), CURLOPT_ERRORBUFFER, detail);

  std::string target = url;
  for (int redirects = 0;; ++redirects) {
    const std::string_view scheme = SchemeOf(target);
    const ProxySettings proxy =
        ProxyFromEnvironment(scheme, [](const char* name) -> const char* { return std::getenv(name); });
    // A password with a raw "/", "?" or "#" reaches libcurl escaped, so it reads it as written.
    const std::string proxy_url = EscapeRawUserInfo(proxy.proxy);
    const std::string target_url = EscapeRawUserInfo(target);
    secrets.AddUrl(proxy.proxy);
    secrets.AddUrl(proxy_url);
    secrets.AddUrl(target_url);
    // Always set, so that libcurl never falls back to variables of its own choosing.
    curl_easy_setopt(handle.get(), CURLOPT_PROXY, proxy_url.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_NOPROXY, proxy.no_proxy.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_URL, target_url.c_str());
    transfer.https = scheme.size() == 5 && (scheme[4] == 's' || scheme[4] == 'S');
    transfer.body.clear();
    transfer.abort_reason.clear();
    transfer.connected_at.reset();
    transfer.started = Clock::now();
    transfer.heard_at = transfer.started;
    transfer.received = BytesReceived(transfer);
    detail[0] = '\0';

    const CURLcode code = curl_easy_perform(handle.get());
    if (code != CURLE_OK) {
      std::string reason = !transfer.abort_reason.empty() ? transfer.abort_reason
                           : detail[0] != '\0'            ? std::string(detail)
                                                          : std::string(curl_easy_strerror(code));
      return Error::Failure(secrets.Hide(std::move(reason)));
    }
    long status = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(handle.get(), CURLINFO_REDIRECT_URL, &location);
    if (!IsRedirect(status) || location == nullptr) return std::move(transfer.body);
    if (redirects == limits.max_redirects) {
      return Error::Failure("stopped after " + std::to_string(limits.max_redirects) + " redirects");
    }
    target = location;
    secrets.AddUrl(target);
  }
}

}  // namespace kv::config
