/*
 * Renders raw received bytes as quoted, printable text for error descriptions. Bytes without a
 * named escape are copied when they are printable ASCII and written as two-digit hex escapes
 * otherwise.
 */
#include <string>
#include <string_view>

#include "pkg/base/quote.h"
#include "pkg/http/request_parser.h"

namespace kv::http {
namespace {

constexpr size_t kSnippetLimit = 400;
constexpr size_t kSnippetPart = 200;

void AppendEscaped(std::string& out, unsigned char c) {
  if (AppendNamedEscape(out, c)) return;
  if (c >= 0x20 && c < 0x7f) {
    out += static_cast<char>(c);
    return;
  }
  AppendHexEscape(out, 'x', 2, c);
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
  // Up to 400 bytes are quoted whole. Of 401 bytes the first 200 and the last 200 appear, each in
  // its own quotes, and one is dropped; the two parts cannot overlap.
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
