#include "pkg/config/url_reference.h"

#include <gtest/gtest.h>

#include <string>

namespace kv::config {
namespace {

struct PartsCase {
  const char* value;
  const char* scheme;
  const char* user_info;
  const char* host;
  const char* port;
  const char* path;
  const char* opaque;
  const char* query;     // nullptr: none
  const char* fragment;  // nullptr: none
};

TEST(ParseUrlReference, SplitsIntoParts) {
  const PartsCase cases[] = {
      {"app.yaml", "", "", "", "", "app.yaml", "", nullptr, nullptr},
      {"/etc/app.yaml", "", "", "", "", "/etc/app.yaml", "", nullptr, nullptr},
      {"file:///etc/app.yaml", "file", "", "", "", "/etc/app.yaml", "", nullptr, nullptr},
      {"http://127.0.0.1:8080/a.yaml?x=1#top", "http", "", "127.0.0.1", "8080", "/a.yaml", "", "x=1", "top"},
      {"HTTPS://user:pw@host/a", "HTTPS", "user:pw", "host", "", "/a", "", nullptr, nullptr},
      // A password may hold a raw "/", "?" or "#": the user information runs to the last "@".
      {"http://alice:pa/ss@127.0.0.1:81/x", "http", "alice:pa/ss", "127.0.0.1", "81", "/x", "", nullptr,
       nullptr},
      {"http://bob:p?a#s@h/c?q#f", "http", "bob:p?a#s", "h", "", "/c", "", "q", "f"},
      {"http://h:80/@me/c.yaml", "http", "h:80/", "me", "", "/c.yaml", "", nullptr, nullptr},
      {"http://[::1]:80/@me", "http", "", "[::1]", "80", "/@me", "", nullptr, nullptr},
      {"http://u:p@h/@me", "http", "u:p", "h", "", "/@me", "", nullptr, nullptr},
      {"http://[::1]:80/", "http", "", "[::1]", "80", "/", "", nullptr, nullptr},
      {"http://host", "http", "", "host", "", "", "", nullptr, nullptr},
      {"//host/a.yaml", "", "", "host", "", "/a.yaml", "", nullptr, nullptr},
      {"c:\\app.yaml", "c", "", "", "", "", "\\app.yaml", nullptr, nullptr},
      {"c:/app.yaml", "c", "", "", "", "/app.yaml", "", nullptr, nullptr},
      {"my config.yaml", "", "", "", "", "my config.yaml", "", nullptr, nullptr},
      {"conf/a:b.yaml", "", "", "", "", "conf/a:b.yaml", "", nullptr, nullptr},
      {"a%20b.yaml", "", "", "", "", "a%20b.yaml", "", nullptr, nullptr},
      {"?q", "", "", "", "", "", "", "q", nullptr},
      {"#f", "", "", "", "", "", "", nullptr, "f"},
      {"", "", "", "", "", "", "", nullptr, nullptr},
  };
  for (const PartsCase& c : cases) {
    const Result<UrlReference> url = ParseUrlReference(c.value);
    ASSERT_TRUE(url.ok()) << c.value << ": " << url.error().message();
    EXPECT_EQ(url->scheme, c.scheme) << c.value;
    EXPECT_EQ(url->user_info, c.user_info) << c.value;
    EXPECT_EQ(url->host, c.host) << c.value;
    EXPECT_EQ(url->port, c.port) << c.value;
    EXPECT_EQ(url->path, c.path) << c.value;
    EXPECT_EQ(url->opaque, c.opaque) << c.value;
    EXPECT_EQ(url->query.has_value(), c.query != nullptr) << c.value;
    if (c.query) {
      EXPECT_EQ(*url->query, c.query);
    }
    EXPECT_EQ(url->fragment.has_value(), c.fragment != nullptr) << c.value;
    if (c.fragment) {
      EXPECT_EQ(*url->fragment, c.fragment);
    }
  }
}

TEST(ParseUrlReference, RejectsMalformedReferences) {
  const struct {
    std::string value;
    std::string error;
  } cases[] = {
      {"a%zz.yaml", "parse \"a%zz.yaml\": invalid percent escape \"%zz\""},
      {"a%2", "parse \"a%2\": invalid percent escape \"%2\""},
      {"a.yaml#%", "parse \"a.yaml#%\": invalid percent escape \"%\""},
      {"a\nb", "parse \"a\\nb\": control character in URL reference"},
      {std::string("a\0b", 3), "parse \"a\\x00b\": control character in URL reference"},
      {"a\x7f", "parse \"a\\x7f\": control character in URL reference"},
      {"a\a", "parse \"a\\a\": control character in URL reference"},
      // Bytes past ASCII are quoted like any message text: invalid UTF-8 and non-printable
      // characters as escapes, so the message shows what was typed.
      {"http://h:8\xc2\xa0/", "parse \"http://h:8\\u00a0/\": invalid port \":8\\u00a0\""},
      {"http://h:\xff/", "parse \"http://h:\\xff/\": invalid port \":\\xff\""},
      {"http://host:8x/", "parse \"http://host:8x/\": invalid port \":8x\""},
      {"http://[::1/", "parse \"http://[::1/\": missing \"]\" in host"},
      {"http://[::1]x/", "parse \"http://[::1]x/\": unexpected text after the \"]\" of the host"},
      {":x", "parse \":x\": missing scheme before \":\""},
      {"1a:b", "parse \"1a:b\": colon in the first path segment of a relative reference"},
      {"http://u:p%zz@h/", "parse \"http://u:***@h/\": invalid percent escape in the password"},
      {"http://u:secret@h:x/", "parse \"http://u:***@h:x/\": invalid port \":x\""},
      {"http://alice:pa/ss@h:x/", "parse \"http://alice:***@h:x/\": invalid port \":x\""},
  };
  for (const auto& c : cases) {
    const Result<UrlReference> url = ParseUrlReference(c.value);
    ASSERT_FALSE(url.ok()) << c.value;
    EXPECT_EQ(url.error().message(), c.error);
  }
}

TEST(RedactPassword, HidesOnlyThePassword) {
  const struct {
    const char* value;
    const char* shown;
  } cases[] = {
      {"http://u:p@h/x", "http://u:***@h/x"},
      {"https://user:@h", "https://user:***@h"},
      {"//u:p@h", "//u:***@h"},
      {"http://a:b@c@d/", "http://a:***@d/"},
      {"http://u:p%zz@h/", "http://u:***@h/"},
      {"http://u@h/x", "http://u@h/x"},
      {"http://h/path:x@y", "http://h/path:x@y"},
      {"http://h?u:p@q", "http://h?u:p@q"},
      {"app.yaml", "app.yaml"},
      {"u:p@h", "u:p@h"},
      {"http://alice:pa/ss@127.0.0.1:81/x", "http://alice:***@127.0.0.1:81/x"},
      {"http://bob:pa#ss@127.0.0.1:81", "http://bob:***@127.0.0.1:81"},
      {"http://bob:pa?ss@h/a@b", "http://bob:***@b"},  // two readings: the wider one is hidden
      {"http://[::1]/a:b@c", "http://[::1]/a:b@c"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactPassword(c.value), c.shown) << c.value;
  EXPECT_EQ(PasswordOf("http://u:s3cr%40t@h/").value_or("?"), "s3cr%40t");
  EXPECT_FALSE(PasswordOf("http://u@h/").has_value());
}

TEST(EscapeRawUserInfo, EscapesOnlyWhatCannotBeReadOtherwise) {
  const struct {
    const char* value;
    const char* sent;
  } cases[] = {
      {"http://alice:pa/ss@h:81/x", "http://alice:pa%2Fss@h:81/x"},
      {"http://bob:p?a#s@s@h", "http://bob:p%3Fa%23s%40s@h"},
      {"http://h:80/@me/c.yaml", "http://h:80/@me/c.yaml"},  // a host, a port and a path
      {"http://u:p@h/x", "http://u:p@h/x"},
      {"http://[::1]/a:b@c", "http://[::1]/a:b@c"},
      {"app.yaml", "app.yaml"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeRawUserInfo(c.value), c.sent) << c.value;
}

TEST(RedactPasswordsInText, HidesTheUrlsOfAMessageAndNothingElse) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"Unsupported proxy syntax in 'http://bob:pa#ss@127.0.0.1:1'",
       "Unsupported proxy syntax in 'http://bob:***@127.0.0.1:1'"},
      {"to socks5h://u:t@h:1 and \"https://v:w/x@h\".", "to socks5h://u:***@h:1 and \"https://v:***@h\"."},
      {"Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server",
       "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server"},
      {"a:b@c ://x", "a:b@c ://x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactPasswordsInText(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace kv::config
