// UrlReference: the parts of a URL reference (RFC 3986: an absolute URI or a relative reference),
// and the one place that hides a password in a reference shown to a user.
//
// The reader checks the reference's structure (scheme, authority with user information, host and
// port, path, query, fragment) and its percent escapes; it rejects control characters. Other
// bytes outside the RFC's character set (blanks, non-ASCII letters, backslashes) are accepted as
// written, so a local file name with a blank in it still reads as a path. Parts keep their
// percent escapes undecoded. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace kv::config {

struct UrlReference {
  std::string scheme;          // as written (compare without regard to case); "" when none
  bool has_authority = false;  // "//" follows the scheme (or opens a relative reference)
  std::string user_info;       // before the last "@" of the authority, password included (a
                               // raw "/", "?" or "#" in it is kept: see AuthoritySpan)
  std::string host;            // reg-name, IPv4 address or "[...]" literal; may be empty
  std::string port;            // digits only; may be empty
  std::string path;            // hierarchical path; "" for an opaque reference
  std::string opaque;          // "scheme:rest" where rest does not begin with "/" (c:\app.yaml)
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Reads `value` as a URL reference. Fails with `parse "VALUE": reason`, VALUE being the value
// quoted with its password hidden (RedactPassword). A reason never quotes part of a password.
Result<UrlReference> ParseUrlReference(std::string_view value);

// `value` with the password of its user information replaced by "***" (scheme://user:***@host/).
// Works on the text's shape alone, so it also hides the password of a value that does not read
// as a URL reference. A value without a password comes back unchanged.
std::string RedactPassword(std::string_view value);

// `text` (a message) with the password of every URL in it ("scheme://...", up to a blank or a
// quote) hidden as RedactPassword hides it; the rest of the text is left as it was.
std::string RedactPasswordsInText(std::string_view text);

// `value` with each "/", "?", "#" and "@" of its user information percent-escaped, when the user
// information holds one raw (as AuthoritySpan reads it) and the text up to the first "/", "?" or
// "#" is no authority of its own (what follows its last ":" is not a port): a client that ends
// the authority there (libcurl does) then reads the user and password as they were written.
// Any other value comes back unchanged, so one that reads as host, port and path stays so.
std::string EscapeRawUserInfo(std::string_view value);

// The password of `value`'s user information, as written; nullopt when there is none.
std::optional<std::string> PasswordOf(std::string_view value);

}  // namespace kv::config
