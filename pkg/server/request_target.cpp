/*
 * Decides whether a request target is acceptable URL syntax, using character tests and splits on
 * string views, without allocating or decoding. The target is screened for control bytes, loses
 * its query, and is then judged as "*", as a path or as an absolute URI. The URI branch peels off
 * scheme, user info, host and port in turn.
 */
#include "pkg/server/request_target.h"

namespace kv::server {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

bool HasControlByte(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control bytes
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

// Every "%" opens an escape of exactly two hex digits.
bool HasValidEscapes(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // "%41" has its last digit at i + 2 = 2, inside size 3; "%4" has size 2 and fails.
    if (i + 2 >= text.size()) return false;
    if (!IsHex(text[i + 1]) || !IsHex(text[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Characters of a registered name or user info: unreserved, sub-delims, escapes (checked apart).
bool IsNameText(std::string_view text, bool allow_colon) {
  for (const char c : text) {
    if (IsUnreserved(c) || IsSubDelim(c) || c == '%' || (allow_colon && c == ':')) continue;
    return false;
  }
  // The loop lets "%" through by itself, so "a%2" is turned down here.
  return HasValidEscapes(text);
}

// Empty text passes, so "host:" with nothing after the colon is accepted.
bool IsPort(std::string_view text) {
  for (const char c : text) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// "[" IPv6 or IPvFuture "]", hex digits, colons and dots; a zone may follow as "%25" and name text.
bool IsBracketedHost(std::string_view host) {
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return false;
  std::string_view inner = host.substr(1, host.size() - 2);
  if (inner.empty()) return false;
  // In "fe80::1%25en0" the zone starts at 7: "%25" is matched, "en0" is checked as name text, and
  // "fe80::1" is left for the loop.
  const size_t zone = inner.find('%');
  if (zone != std::string_view::npos) {
    if (inner.substr(zone, 3) != "%25" || !IsNameText(inner.substr(zone + 3), false)) return false;
    inner = inner.substr(0, zone);
  }
  for (const char c : inner) {
    if (!IsHex(c) && c != ':' && c != '.' && c != 'v' && c != 'V') return false;
  }
  return true;
}

bool IsValidAuthority(std::string_view authority) {
  // Splitting at the last "@" leaves an earlier one in the user info, where IsNameText rejects it.
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (!IsNameText(authority.substr(0, at), true)) return false;
    authority = authority.substr(at + 1);
  }
  // Brackets come first because the address holds colons: "[::1]:80" splits into "[::1]" and
  // ":80".
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !IsPort(rest.substr(1)))) return false;
    return IsBracketedHost(authority.substr(0, close + 1));
  }
  // An unbracketed "::1" splits into ":" and port "1", and the leftover colon fails as a name.
  const size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    if (!IsPort(authority.substr(colon + 1))) return false;
    authority = authority.substr(0, colon);
  }
  return IsNameText(authority, false);
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), followed by ":".
size_t SchemeLength(std::string_view target) {
  if (target.empty() || !IsAlpha(target.front())) return 0;
  for (size_t i = 1; i < target.size(); ++i) {
    const char c = target[i];
    if (c == ':') return i;
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

bool IsValidAbsoluteUri(std::string_view target) {
  const size_t scheme = SchemeLength(target);
  if (scheme == 0) return false;
  std::string_view rest = target.substr(scheme + 1);
  // Without "//" there is no authority, so "mailto:x" has just its escapes checked.
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    if (!IsValidAuthority(rest.substr(0, slash))) return false;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return HasValidEscapes(rest);
}

}  // namespace

bool IsValidRequestTarget(std::string_view target) {
  if (target.empty()) target = "/";
  // Runs before the query is cut, so control bytes there are refused too, while the query's
  // escapes go unchecked.
  if (HasControlByte(target)) return false;
  // With no "?" find returns npos and the whole target is kept. "?x" becomes empty and fails below
  // for lack of a scheme.
  target = target.substr(0, target.find('?'));
  if (target == "*") return true;
  if (!target.empty() && target.front() == '/') return HasValidEscapes(target);
  return IsValidAbsoluteUri(target);
}

}  // namespace kv::server
