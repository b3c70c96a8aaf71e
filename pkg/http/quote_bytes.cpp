#include <string>
#include <string_view>

#include "pkg/http/request_parser.h"

namespace kv::http {
namespace {

constexpr size_t kSnippetLimit = 400;
constexpr size_t kSnippetPart = 200;

void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7f) {
    out += static_cast<char>(c);
    return;
  }
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

}  // namespace

std::string QuoteBytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out += '"';
  for (char c : bytes) AppendEscaped(out, static_cast<unsigned char>(c));
  out += '"';
  return out;
}

std::string QuoteSnippet(std::string_view bytes) {
  if (bytes.size() <= kSnippetLimit) return QuoteBytes(bytes);
  std::string out = QuoteBytes(bytes.substr(0, kSnippetPart));
  out += "...";
  out += QuoteBytes(bytes.substr(bytes.size() - kSnippetPart));
  return out;
}

std::string HeadFailureDescription(std::string_view cause, std::string_view buffered) {
  std::string out = "error when reading request headers: ";
  out += cause;
  out += ". Buffer size=";
  out += std::to_string(buffered.size());
  out += ", contents: ";
  out += QuoteSnippet(buffered);
  return out;
}

}  // namespace kv::http
