#include "pkg/http/wire/request_target.h"

#include <array>
#include <cstdint>

namespace kv::http {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

bool HasControlByte(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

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
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.' ||
         c == '%' || IsAlpha(c) || c == '-' || c == '_' || c == '~';
}

bool IsPort(std::string_view port) {
  for (char c : port) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// "scheme://" at the start: the length of the scheme, or 0.
size_t SchemeLength(std::string_view target) {
  if (target.empty() || !IsAlpha(target[0])) return 0;
  size_t i = 1;
  while (i < target.size() &&
         (IsAlpha(target[i]) || IsDigit(target[i]) || target[i] == '+' || target[i] == '-' ||
          target[i] == '.')) {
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
    if (!IsValidHost(rest.substr(0, host_end))) return {};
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
    if (IsUpper(c)) c = static_cast<char>(c + ('a' - 'A'));
  }
  return scratch;
}

}  // namespace kv::http
