#include "pkg/config/http_fetch.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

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

// Splits libcurl's single connection phase into the two limits: the TCP connection, then the TLS
// handshake counted from the moment the connection stood. Once the request has gone out
// (pre-transfer time set), the connection phase is over and nothing is timed any more.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (InfoMicros(transfer->handle, CURLINFO_PRETRANSFER_TIME_T) > 0) return 0;
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - transfer->started);
  const curl_off_t connected_at = InfoMicros(transfer->handle, CURLINFO_CONNECT_TIME_T);
  if (connected_at == 0) {
    if (elapsed > transfer->limits.connect) {
      transfer->abort_reason = "connection timed out after " +
                               std::to_string(transfer->limits.connect.count()) + " ms";
      return 1;
    }
    return 0;
  }
  const std::chrono::microseconds handshaking = elapsed - std::chrono::microseconds(connected_at);
  if (transfer->https && InfoMicros(transfer->handle, CURLINFO_APPCONNECT_TIME_T) == 0 &&
      handshaking > transfer->limits.tls_handshake) {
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
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((limits.connect + limits.tls_handshake).count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

// Hides every occurrence of `secret` in `text`.
std::string Scrub(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

}  // namespace

Result<std::string> FetchUrl(const std::string& url, const FetchLimits& limits) {
  const std::string secret = PasswordOf(url).value_or("");
  if (!GlobalInit()) return Error::Failure("cannot set up the HTTP client");
  CurlHandle handle(curl_easy_init());
  if (!handle) return Error::Failure("cannot set up the HTTP client");
  Transfer transfer;
  transfer.handle = handle.get();
  transfer.limits = limits;
  SetCommonOptions(transfer, limits);
  char detail[CURL_ERROR_SIZE];
  curl_easy_setopt(handle.get(), CURLOPT_ERRORBUFFER, detail);

  std::string target = url;
  for (int redirects = 0;; ++redirects) {
    const std::string_view scheme = SchemeOf(target);
    const ProxySettings proxy = ProxyFromEnvironment(scheme, [](const char* name) -> const char* {
      return std::getenv(name);
    });
    // Always set, so that libcurl never falls back to variables of its own choosing.
    curl_easy_setopt(handle.get(), CURLOPT_PROXY, proxy.proxy.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_NOPROXY, proxy.no_proxy.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_URL, target.c_str());
    transfer.https = scheme.size() == 5 && (scheme[4] == 's' || scheme[4] == 'S');
    transfer.body.clear();
    transfer.abort_reason.clear();
    transfer.started = Clock::now();
    detail[0] = '\0';

    const CURLcode code = curl_easy_perform(handle.get());
    if (code != CURLE_OK) {
      std::string reason = !transfer.abort_reason.empty() ? transfer.abort_reason
                           : detail[0] != '\0'           ? std::string(detail)
                                                         : std::string(curl_easy_strerror(code));
      return Error::Failure(Scrub(std::move(reason), secret));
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
  }
}

}  // namespace kv::config
