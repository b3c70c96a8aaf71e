// Proxy settings for one fetch, read from the environment. Pure function of the lookup it is
// given; safe from any thread when the lookup is.
//
// For an http URL the proxy is HTTP_PROXY, for an https URL HTTPS_PROXY; the exclusions are
// NO_PROXY. Each variable's upper-case form is taken when it is set and not empty, its lower-case
// form otherwise (http_proxy, https_proxy, no_proxy). Nothing else (ALL_PROXY) is read.
#pragma once

#include <string>
#include <string_view>

namespace kv::config {

struct ProxySettings {
  std::string proxy;     // "" when the URL goes direct
  std::string no_proxy;  // host names and addresses that go direct; "" for none
};

using EnvironmentLookup = const char* (*)(const char* name);

// `scheme` is the URL's scheme in any case ("http", "HTTPS").
ProxySettings ProxyFromEnvironment(std::string_view scheme, EnvironmentLookup lookup);

}  // namespace kv::config
