/*
 * Checks ProxyFromEnvironment against a table of fake environments, each copied into a file-level
 * map that FakeLookup reads in place of the process environment.
 */
#include "pkg/config/proxy_environment.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace kv::config {
namespace {

// Global because EnvironmentLookup is a plain function pointer, so FakeLookup cannot capture a
// test's own map.
std::map<std::string, std::string> fake_environment;

// The returned pointer belongs to the map entry and must not be used once that entry changes;
// ProxyFromEnvironment copies the text into strings before the next row.
const char* FakeLookup(const char* name) {
  const auto found = fake_environment.find(name);
  return found == fake_environment.end() ? nullptr : found->second.c_str();
}

struct ProxyCase {
  std::map<std::string, std::string> environment;
  const char* scheme;
  const char* proxy;
  const char* no_proxy;
};

TEST(ProxyFromEnvironment, UpperCaseFirstThenLowerCasePerScheme) {
  const ProxyCase cases[] = {
      {{}, "http", "", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http", "http://p:1", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "https", "", ""},
      {{{"http_proxy", "http://low:1"}}, "HTTP", "http://low:1", ""},
      {{{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}}, "http", "http://up:1", ""},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}}, "http", "http://low:1", ""},
      {{{"HTTPS_PROXY", "http://s:1"}, {"HTTP_PROXY", "http://p:1"}}, "https", "http://s:1", ""},
      {{{"https_proxy", "http://s:2"}}, "HTTPS", "http://s:2", ""},
      {{{"NO_PROXY", "a,b"}, {"no_proxy", "c"}}, "http", "", "a,b"},
      {{{"no_proxy", "c"}}, "https", "", "c"},
      {{{"ALL_PROXY", "http://all:1"}}, "http", "", ""},
  };
  for (const ProxyCase& c : cases) {
    // Assigning the whole map drops the previous row's variables, so rows do not depend on their
    // order.
    fake_environment = c.environment;
    const ProxySettings settings = ProxyFromEnvironment(c.scheme, FakeLookup);
    EXPECT_EQ(settings.proxy, c.proxy) << c.scheme;
    EXPECT_EQ(settings.no_proxy, c.no_proxy) << c.scheme;
  }
}

}  // namespace
}  // namespace kv::config
