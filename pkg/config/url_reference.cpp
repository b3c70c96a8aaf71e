#include "pkg/config/url_reference.h"

#include <algorithm>

#include "pkg/base/ascii.h"
#include "pkg/base/quote.h"

namespace kv::config {
namespace {

using ascii::IsAlpha;
using ascii::IsDigit;

bool IsSchemeCharacter(char c) { return ascii::IsAlnum(c) || c == '+' || c == '-' || c == '.'; }
void AppendHexDigits(std::string& out, unsigned char byte) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0xF];
}

// Length of the scheme when `value` opens with "scheme:" (ALPHA *( ALPHA / DIGIT / + - . )) before
// any "/", "?" or "#"; 0 otherwise.
size_t SchemeLength(std::string_view value) {
  size_t i = 0;
  while (i < value.size() && value[i] != ':' && value[i] != '/' && value[i] != '?' && value[i] != '#') {
    const char c = value[i];
    const bool ok = IsAlpha(c) || (i > 0 && (IsDigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return 0;
    ++i;
  }
  return (i > 0 && i < value.size() && value[i] == ':') ? i : 0;
}

struct Span {
  size_t begin = 0;
  size_t end = 0;
};

// Where the authority stands: after "scheme://" or a leading "//", up to "/", "?" or "#". A
// password may hold any of those three raw ("pa/ss", "pa#ss"): when the text up to the first of
// them has a ":" but no "@" (and is no "[...]" literal) and an "@" comes later, the user
// information runs to the last "@" and the authority to the first "/", "?" or "#" after it. A
// port followed by a path holding an "@" reads so too: its port is hidden, never a password shown.
std::optional<Span> AuthoritySpan(std::string_view value) {
  const size_t scheme = SchemeLength(value);
  const size_t start = scheme > 0 ? scheme + 1 : 0;
  if (value.substr(start, 2) != "//") return std::nullopt;
  const size_t begin = start + 2;
  size_t end = std::min(value.find_first_of("/?#", begin), value.size());
  const std::string_view cut = value.substr(begin, end - begin);
  const bool may_hold_password = cut.find(':') != std::string_view::npos && !cut.starts_with('[');
  if (may_hold_password && cut.find('@') == std::string_view::npos) {
    const size_t last_at = value.rfind('@');
    if (last_at != std::string_view::npos && last_at > end) {
      end = std::min(value.find_first_of("/?#", last_at), value.size());
    }
  }
  return Span{begin, end};
}

// Where the password stands: after the first ":" of the user information, up to the last "@".
std::optional<Span> PasswordSpan(std::string_view value) {
  const std::optional<Span> authority = AuthoritySpan(value);
  if (!authority) return std::nullopt;
  const std::string_view text = value.substr(authority->begin, authority->end - authority->begin);
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const size_t colon = text.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return Span{authority->begin + colon + 1, authority->begin + at};
}

Error ParseError(std::string_view value, std::string_view reason) {
  std::string text = "parse ";
  text += Quote(RedactPassword(value));
  text += ": ";
  text += reason;
  return Error::Failure(std::move(text));
}

// Checks every "%" for two hexadecimal digits. An escape inside the password is reported without
// quoting it, so no part of a secret reaches a message.
Error CheckEscapes(std::string_view value) {
  const std::optional<Span> password = PasswordSpan(value);
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') continue;
    if (i + 2 < value.size() && ascii::IsHexDigit(value[i + 1]) && ascii::IsHexDigit(value[i + 2])) {
      i += 2;
      continue;
    }
    if (password && i >= password->begin && i < password->end) {
      return ParseError(value, "invalid percent escape in the password");
    }
    std::string reason = "invalid percent escape ";
    reason += Quote(value.substr(i, 3));
    return ParseError(value, reason);
  }
  return Error();
}

// Splits "userinfo@host:port" and checks the host literal and the port digits.
Error ReadAuthority(std::string_view value, std::string_view authority, UrlReference& out) {
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    out.user_info = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return ParseError(value, "missing \"]\" in host");
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && port.front() != ':') {
      return ParseError(value, "unexpected text after the \"]\" of the host");
    }
  } else {
    const size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon);
      host = host.substr(0, colon);
    }
  }
  if (!port.empty()) {
    port.remove_prefix(1);  // the ":"
    for (const char c : port) {
      if (!IsDigit(c)) return ParseError(value, "invalid port " + Quote(":" + std::string(port)));
    }
  }
  out.host = std::string(host);
  out.port = std::string(port);
  return Error();
}

// Splits what follows the authority (or the scheme) into path, query and fragment.
void ReadPathQueryFragment(std::string_view rest, UrlReference& out) {
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    out.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const size_t question = rest.find('?'); question != std::string_view::npos) {
    out.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (!out.has_authority && !out.scheme.empty() && !rest.empty() && rest.front() != '/') {
    out.opaque = std::string(rest);
  } else {
    out.path = std::string(rest);
  }
}

}  // namespace

Result<UrlReference> ParseUrlReference(std::string_view value) {
  for (const char c : value) {
    if (ascii::IsControl(c)) return ParseError(value, "control character in URL reference");
  }
  if (Error error = CheckEscapes(value)) return error;

  UrlReference out;
  const size_t scheme = SchemeLength(value);
  if (scheme > 0) {
    out.scheme = std::string(value.substr(0, scheme));
  } else {
    // Without a scheme, a colon may not stand in the first path segment (RFC 3986, 4.2).
    const size_t colon = value.find(':');
    const size_t segment_end = value.find_first_of("/?#");
    if (colon != std::string_view::npos && colon < segment_end) {
      return ParseError(value, colon == 0 ? "missing scheme before \":\""
                                          : "colon in the first path segment of a relative reference");
    }
  }
  std::string_view rest = value.substr(scheme > 0 ? scheme + 1 : 0);
  if (const std::optional<Span> authority = AuthoritySpan(value)) {
    out.has_authority = true;
    if (Error error =
            ReadAuthority(value, value.substr(authority->begin, authority->end - authority->begin), out)) {
      return error;
    }
    rest = value.substr(authority->end);
  }
  ReadPathQueryFragment(rest, out);
  return out;
}

std::string RedactPassword(std::string_view value) {
  const std::optional<Span> password = PasswordSpan(value);
  if (!password) return std::string(value);
  std::string text(value.substr(0, password->begin));
  text += "***";
  text += value.substr(password->end);
  return text;
}

std::string RedactPasswordsInText(std::string_view text) {
  std::string out;
  size_t copied = 0;
  size_t mark = text.find("://");
  while (mark != std::string_view::npos) {
    size_t begin = mark;
    while (begin > copied && IsSchemeCharacter(text[begin - 1])) --begin;
    const size_t end = std::min(text.find_first_of(" \t\r\n'\"", mark), text.size());
    out += text.substr(copied, begin - copied);
    out += RedactPassword(text.substr(begin, end - begin));
    copied = end;
    mark = text.find("://", end);
  }
  out += text.substr(copied);
  return out;
}

std::string EscapeRawUserInfo(std::string_view value) {
  const std::optional<Span> authority = AuthoritySpan(value);
  if (!authority) return std::string(value);
  const size_t cut_end = std::min(value.find_first_of("/?#", authority->begin), value.size());
  if (cut_end >= authority->end) return std::string(value);  // the authority holds no raw "/", "?", "#"
  const std::string_view cut = value.substr(authority->begin, cut_end - authority->begin);
  const std::string_view port = cut.substr(cut.rfind(':') + 1);
  if (std::all_of(port.begin(), port.end(), IsDigit)) return std::string(value);  // host:port, then a path
  const std::string_view text = value.substr(authority->begin, authority->end - authority->begin);
  const size_t at = text.rfind('@');
  std::string out(value.substr(0, authority->begin));
  for (const char c : text.substr(0, at)) {
    if (c == '/' || c == '?' || c == '#' || c == '@') {
      out += '%';
      AppendHexDigits(out, static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  out += value.substr(authority->begin + at);
  return out;
}

std::optional<std::string> PasswordOf(std::string_view value) {
  const std::optional<Span> password = PasswordSpan(value);
  if (!password) return std::nullopt;
  return std::string(value.substr(password->begin, password->end - password->begin));
}

}  // namespace kv::config
