#include "pkg/http/wire/exchange.h"

#include <cstring>

#include "pkg/base/ascii.h"

namespace kv::http {
namespace {

// A plain loop: find_first_of with a set makes a library call per byte of the text, and this
// runs for every answer's content type.
bool HasLineBreak(std::string_view text) {
  for (const char c : text) {
    if (c == '\r' || c == '\n') return true;
  }
  return false;
}

}  // namespace

void Response::SetContentType(std::string_view type) {
  // A line break would let the value start a header of its own.
  if (HasLineBreak(type)) return;
  fixed_content_type_ = {};
  content_type_.assign(type);
}

bool Response::AddHeader(std::string_view name, std::string_view value) {
  if (name.empty() || HasLineBreak(name) || HasLineBreak(value)) return false;
  size_t line = name.size() + 2 + value.size() + 2;
  if (line > kHeaderSpace - headers_len_) return false;
  char* out = headers_ + headers_len_;
  std::memcpy(out, name.data(), name.size());
  out += name.size();
  *out++ = ':';
  *out++ = ' ';
  std::memcpy(out, value.data(), value.size());
  out += value.size();
  *out++ = '\r';
  *out++ = '\n';
  headers_len_ += line;
  return true;
}

void Response::RemoveHeader(std::string_view name) {
  size_t kept = 0;
  size_t pos = 0;
  while (pos < headers_len_) {
    std::string_view rest(headers_ + pos, headers_len_ - pos);
    size_t line_len = rest.find("\r\n") + 2;
    std::string_view line_name = rest.substr(0, rest.find(':'));
    if (!ascii::EqualsIgnoringCase(line_name, name)) {
      std::memmove(headers_ + kept, headers_ + pos, line_len);
      kept += line_len;
    }
    pos += line_len;
  }
  headers_len_ = kept;
}

void Response::Reset() {
  status_ = 0;
  repeatable_ = false;
  fixed_content_type_ = {};
  content_type_.clear();
  headers_len_ = 0;
  body_.clear();
}

}  // namespace kv::http
