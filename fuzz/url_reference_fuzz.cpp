// Reads arbitrary bytes as a URL reference and hides its password. Checks that hiding is stable
// (hiding twice changes nothing more), in a value and in a message holding it, that escaping a
// raw "/", "?" or "#" of the user information changes nothing but the password's spelling, that
// an error shows the value only with its password hidden, and that no reason quotes a password
// that appears nowhere else in the value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/quote.h"
#include "pkg/config/url_reference.h"

namespace {

// Reasons that quote nothing of the value; a password may happen to spell part of one.
bool IsFixedReason(std::string_view reason) {
  for (const std::string_view fixed :
       {"control character in URL reference", "invalid percent escape in the password",
        "missing scheme before \":\"", "colon in the first path segment of a relative reference",
        "missing \"]\" in host", "unexpected text after the \"]\" of the host"}) {
    if (reason == fixed) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const std::string shown = kv::config::RedactPassword(value);
  if (kv::config::RedactPassword(shown) != shown) __builtin_trap();
  const std::string message_shown = kv::config::RedactPasswordsInText(value);
  if (kv::config::RedactPasswordsInText(message_shown) != message_shown) __builtin_trap();
  if (value.find("://") == std::string_view::npos && message_shown != value) __builtin_trap();
  const std::string escaped = kv::config::EscapeRawUserInfo(value);
  if (escaped != value && kv::config::RedactPassword(escaped) != shown) __builtin_trap();
  const kv::Result<kv::config::UrlReference> url = kv::config::ParseUrlReference(value);
  if (url.ok()) return 0;
  const std::string prefix = "parse " + kv::Quote(shown) + ": ";
  const std::string_view message = url.error().message();
  if (message.substr(0, prefix.size()) != prefix) __builtin_trap();
  std::string_view reason = message.substr(prefix.size());
  // Only the quoted part of a reason comes from the value; its fixed words may spell anything.
  for (const std::string_view words : {"invalid port ", "invalid percent escape "}) {
    if (reason.substr(0, words.size()) == words) reason.remove_prefix(words.size());
  }
  const std::optional<std::string> password = kv::config::PasswordOf(value);
  if (!password || password->size() < 4 || value.find(*password) != value.rfind(*password) ||
      IsFixedReason(reason)) {
    return 0;
  }
  // Reasons quote parts of the value, so a leaked password would stand there in its quoted form
  // (without the surrounding quotes). The quoting of other parts may spell it by coincidence: the
  // quoted port c\X spells the password c\X, and the escape \xec ends in the c of a password c\\.
  // Such a spelling shows in the quoted redacted value too; a leak does not.
  const std::string quoted = kv::Quote(*password);
  const std::string_view inner = std::string_view(quoted).substr(1, quoted.size() - 2);
  if (reason.find(inner) != std::string_view::npos && kv::Quote(shown).find(inner) == std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
