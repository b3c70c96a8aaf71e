/*
 * Turns raw request bytes into text for error messages: bytes are quoted with escapes, and the
 * values of credential headers give way to a fixed mask. HeadFailureDescription chains the steps:
 * it masks the whole head line by line, cuts the result to a snippet and quotes that. No state is
 * kept between calls.
 */
#include <string>
#include <string_view>

#include "pkg/base/ascii.h"
#include "pkg/base/quote.h"
#include "pkg/http/wire/request_parser.h"

namespace kv::http {
namespace {

// The limit is twice the part, so the two quoted ends never overlap: 400 bytes are shown whole,
// while 401 lose one byte in the middle.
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

constexpr std::string_view kMasked = "***";

bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Trailing blanks are dropped first, so "Cookie : a=b" still counts as a credential although the
// parser refuses such a name.
bool IsCredentialName(std::string_view name) {
  while (!name.empty() && IsBlankOrTab(name.back())) name.remove_suffix(1);
  return ascii::EqualsIgnoringCase(name, "cookie") || ascii::EqualsIgnoringCase(name, "authorization") ||
         ascii::EqualsIgnoringCase(name, "proxy-authorization");
}

bool IsCredentialLine(std::string_view line) {
  const size_t colon = line.find(':');
  return colon != std::string_view::npos && IsCredentialName(line.substr(0, colon));
}

// Keeps the name, the colon and the blanks after it: "Cookie: a=b" becomes "Cookie: ***". A folded
// line has no name of its own and keeps just its leading blanks.
std::string MaskCredentialLine(std::string_view line, bool folded_into_credential) {
  size_t keep;
  if (folded_into_credential) {
    keep = 0;
  } else if (IsCredentialLine(line)) {
    keep = line.find(':') + 1;
  } else {
    return std::string(line);
  }
  while (keep < line.size() && IsBlankOrTab(line[keep])) ++keep;
  std::string out(line.substr(0, keep));
  out += kMasked;
  return out;
}

std::string MaskCredentials(std::string_view head) {
  std::string out;
  out.reserve(head.size());
  bool request_line_seen = false;
  bool credential = false;
  while (!head.empty()) {
    const size_t lf = head.find('\n');
    const size_t end = lf == std::string_view::npos ? head.size() : lf + 1;
    std::string_view line = head.substr(0, end);
    head.remove_prefix(end);
    // The line end, CR LF or a bare LF, is kept as it came.
    size_t content = line.size();
    if (content > 0 && line[content - 1] == '\n') --content;
    // The size test holds only if an LF was removed above; a CR that ends an unfinished last line
    // stays part of the text.
    if (content > 0 && line[content - 1] == '\r' && content < line.size()) --content;
    const std::string_view text = line.substr(0, content);
    // The first line with text is the request line, which is not tested as a header even when its
    // target holds a colon.
    if (text.empty() || !request_line_seen) {
      request_line_seen = request_line_seen || !text.empty();
      out += line;
      continue;
    }
    const bool folded = IsBlankOrTab(text.front());
    // A folded line inherits the verdict of the line before it, so every continuation of a
    // credential header is masked too.
    credential = folded ? credential : IsCredentialLine(text);
    out += credential ? MaskCredentialLine(text, folded) : std::string(text);
    out += line.substr(content);
  }
  return out;
}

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
  // The size counts the bytes as received, before masking and cutting.
  out += std::to_string(buffered.size());
  out += ", contents: ";
  // Masked before it is cut, so that no part of a value shows on either side of the cut.
  out += QuoteSnippet(MaskCredentials(buffered));
  return out;
}

}  // namespace kv::http
