/*
 * Picks the proxy variable by URL scheme and reads it, like the exclusions, through a
 * caller-supplied lookup with a lower-case fallback.
 */
#include "pkg/config/proxy_environment.h"

#include "pkg/base/ascii.h"

namespace kv::config {
namespace {

std::string Variable(EnvironmentLookup lookup, const char* upper, const char* lower) {
  const char* value = lookup(upper);
  if (value == nullptr || *value == '\0') value = lookup(lower);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

ProxySettings ProxyFromEnvironment(std::string_view scheme, EnvironmentLookup lookup) {
  ProxySettings settings;
  // Any scheme other than https, an empty one included, takes the HTTP_PROXY branch.
  const bool https = ascii::EqualsIgnoringCase(scheme, "https");
  settings.proxy =
      https ? Variable(lookup, "HTTPS_PROXY", "https_proxy") : Variable(lookup, "HTTP_PROXY", "http_proxy");
  settings.no_proxy = Variable(lookup, "NO_PROXY", "no_proxy");
  return settings;
}

}  // namespace kv::config
