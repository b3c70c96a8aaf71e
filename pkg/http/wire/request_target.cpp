#include "pkg/http/wire/request_target.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "pkg/base/ascii.h"

namespace kv::http {
namespace {

using ascii::IsAlpha;
using ascii::IsDigit;
using ascii::IsHexDigit;
using ascii::IsUpper;

bool HasControlByte(std::string_view text) { return std::any_of(text.begin(), text.end(), ascii::IsControl); }

// Bytes of a registered name: unreserved, sub-delims, "%" of an escape, and non-ASCII bytes
// (internationalised names arrive as raw UTF-8). A table: this runs for every request.
constexpr auto kNameBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0x80; c < 0x100; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (char c : std::string_view("-._~!$&'()*+,;=%")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// The states of a Host value without brackets: a registered name (or IPv4 address), then
// optionally one colon and a port of digits only.
enum : uint8_t { kInName, kInPort, kFailed };

constexpr auto kHostSteps = [] {
  std::array<std::array<uint8_t, 256>, 3> steps{};
  for (int c = 0; c < 256; ++c) {
    steps[kInName][c] = kNameBytes[c] ? kInName : kFailed;
    steps[kInPort][c] = IsDigit(static_cast<char>(c)) ? kInPort : kFailed;
    steps[kFailed][c] = kFailed;
  }
  steps[kInName][':'] = kInPort;
  return steps;
}();

bool IsV6LiteralByte(char c) {
  return IsHexDigit(c) || c == ':' || c == '.' || c == '%' || IsAlpha(c) || c == '-' || c == '_' || c == '~';
}

bool IsPort(std::string_view port) { return std::all_of(port.begin(), port.end(), IsDigit); }

// "scheme://" at the start: the length of the scheme, or 0.
size_t SchemeLength(std::string_view target) {
  if (target.empty() || !IsAlpha(target[0])) return 0;
  size_t i = 1;
  while (i < target.size() && (IsAlpha(target[i]) || IsDigit(target[i]) || target[i] == '+' ||
                               target[i] == '-' || target[i] == '.')) {
    ++i;
  }
  return target.substr(i, 3) == "://" ? i : 0;
}

// One pass for both marks: paths are short, and two searches cost two library calls each time.
TargetParts SplitPathAndQuery(std::string_view rest) {
  size_t question = std::string_view::npos;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '#') {
      rest = rest.substr(0, i);
      break;
    }
    if (rest[i] == '?' && question == std::string_view::npos) question = i;
  }
  if (question == std::string_view::npos) return {rest, {}};
  return {rest.substr(0, question), rest.substr(question + 1)};
}

}  // namespace

bool IsValidHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : host.substr(1, close - 1)) {
      if (!IsV6LiteralByte(c)) return false;
    }
    std::string_view after = host.substr(close + 1);
    if (after.empty()) return true;
    if (after[0] != ':') return false;
    return IsPort(after.substr(1));
  }
  // One pass through a small automaton, a table lookup a byte: in the name, after the colon,
  // or failed (which it never leaves).
  const auto* bytes = reinterpret_cast<const unsigned char*>(host.data());
  const size_t size = host.size();
  uint8_t state = kInName;
  size_t i = 0;
  for (; i + 4 <= size; i += 4) {  // four steps a turn: the loop's own work is most of a step
    state = kHostSteps[state][bytes[i]];
    state = kHostSteps[state][bytes[i + 1]];
    state = kHostSteps[state][bytes[i + 2]];
    state = kHostSteps[state][bytes[i + 3]];
  }
  for (; i < size; ++i) state = kHostSteps[state][bytes[i]];
  return state != kFailed;
}

TargetParts SplitRequestTarget(std::string_view target, std::string_view host_header) {
  if (HasControlByte(target)) return {};
  if (size_t scheme = SchemeLength(target); scheme != 0) {
    std::string_view rest = target.substr(scheme + 3);
    size_t host_end = rest.find_first_of("/?#");
    if (host_end == std::string_view::npos) host_end = rest.size();
    // An authority must name a host (RFC 9110 4.2.1): "http:///" and "http://:80/" name none.
    const std::string_view authority = rest.substr(0, host_end);
    if (authority.empty() || authority[0] == ':' || !IsValidHost(authority)) return {};
    rest = rest.substr(host_end);
    TargetParts parts = SplitPathAndQuery(rest);
    if (parts.path.empty()) parts.path = "/";
    return parts;
  }
  if (!IsValidHost(host_header)) return {};
  if (!target.empty() && target[0] == '/') return SplitPathAndQuery(target);
  return {target, {}};
}

std::string_view RoutingPathOf(std::string_view path, std::string& scratch) {
  size_t end = path.size();
  if (end > 1) {
    while (end > 0 && path[end - 1] == '/') --end;
  }
  std::string_view kept = path.substr(0, end);
  bool has_upper = false;
  for (char c : kept) has_upper |= IsUpper(c);
  if (!has_upper) return kept;
  scratch.assign(kept);
  for (char& c : scratch) {
    c = ascii::ToLower(c);
  }
  return scratch;
}

namespace {

bool IsUnreserved(char c) { return ascii::IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

bool IsSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// Every "%" opens an escape of exactly two hex digits.
bool HasValidEscapes(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size()) return false;
    if (!IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2])) return false;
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
  return HasValidEscapes(text);
}

// "[" IPv6 or IPvFuture "]", hex digits, colons and dots; a zone may follow as "%25" and name text.
bool IsBracketedHost(std::string_view host) {
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return false;
  std::string_view inner = host.substr(1, host.size() - 2);
  if (inner.empty()) return false;
  const size_t zone = inner.find('%');
  if (zone != std::string_view::npos) {
    if (inner.substr(zone, 3) != "%25" || !IsNameText(inner.substr(zone + 3), false)) return false;
    inner = inner.substr(0, zone);
  }
  for (const char c : inner) {
    if (!IsHexDigit(c) && c != ':' && c != '.' && c != 'v' && c != 'V') return false;
  }
  return true;
}

bool IsValidAuthority(std::string_view authority) {
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (!IsNameText(authority.substr(0, at), true)) return false;
    authority = authority.substr(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !IsPort(rest.substr(1)))) return false;
    return IsBracketedHost(authority.substr(0, close + 1));
  }
  const size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    if (!IsPort(authority.substr(colon + 1))) return false;
    authority = authority.substr(0, colon);
  }
  return IsNameText(authority, false);
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), followed by ":": its length, or 0.
size_t UriSchemeLength(std::string_view target) {
  if (target.empty() || !IsAlpha(target.front())) return 0;
  for (size_t i = 1; i < target.size(); ++i) {
    const char c = target[i];
    if (c == ':') return i;
    if (!ascii::IsAlnum(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

bool IsValidAbsoluteUri(std::string_view target) {
  const size_t scheme = UriSchemeLength(target);
  if (scheme == 0) return false;
  std::string_view rest = target.substr(scheme + 1);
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
  if (HasControlByte(target)) return false;
  target = target.substr(0, target.find('?'));
  if (target == "*") return true;
  if (!target.empty() && target.front() == '/') return HasValidEscapes(target);
  return IsValidAbsoluteUri(target);
}

}  // namespace kv::http
