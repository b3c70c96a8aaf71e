// Request and Response: what a handler sees of one request and how it answers.
//
// The engine keeps one of each per reactor thread and reuses them from one request to the next, so
// answering allocates nothing in steady state. A handler runs on the connection's thread and must
// not keep either (nor any view into them) past its return.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/http/wire/request_parser.h"

namespace kv::http {

struct Request {
  std::string_view method;        // byte for byte as received
  std::string_view target;        // the request target as received
  std::string_view path;          // path part of the target, before lowering and trimming
  std::string_view routing_path;  // lowered, trailing slashes trimmed ("" when unparseable)
  std::string_view query;         // raw query, without "?"
  std::string_view body;          // the body, when the service stores bodies (profiling POST)
  const RequestHead* head = nullptr;
};

// A header value written into the program, such as a content type: checked for line breaks when
// the program is built, and kept by reference, since it lives as long as the program.
class FixedText {
 public:
  consteval FixedText(std::string_view text) : text_(text) {  // NOLINT: implicit, from constants
    for (const char c : text) {
      if (c == '\r' || c == '\n') throw "a line break would start a header of its own";
    }
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

class Response {
 public:
  static constexpr size_t kHeaderSpace = 1024;
  static constexpr std::string_view kDefaultContentType = "text/plain; charset=utf-8";

  void SetStatus(int code) { status_ = code; }
  int status() const { return status_; }  // 0: none set (written as 200)

  // Replaces the content type (the default is "text/plain; charset=utf-8").
  void SetContentType(std::string_view type);
  // The same for a type known when the program is built, without copying it.
  void SetContentType(FixedText type) { fixed_content_type_ = type.text(); }
  std::string_view content_type() const {
    if (!fixed_content_type_.empty()) return fixed_content_type_;
    return content_type_.empty() ? kDefaultContentType : std::string_view(content_type_);
  }
  bool content_type_set() const { return !fixed_content_type_.empty() || !content_type_.empty(); }
  // Whether content_type() is text that lives as long as the program (a fixed type or the
  // default), rather than a copy held by this response.
  bool content_type_fixed() const { return !fixed_content_type_.empty() || content_type_.empty(); }

  // Adds "Name: value" after the fixed headers, in the order added. Returns false when the
  // header space is full or the name or value holds a CR or LF (the header is then dropped).
  bool AddHeader(std::string_view name, std::string_view value);
  // Removes every header of that name (letter case ignored).
  void RemoveHeader(std::string_view name);
  // The added headers as "Name: value\r\n" lines, in order.
  std::string_view extra_headers() const { return {headers_, headers_len_}; }

  void AppendBody(std::string_view bytes) { body_.append(bytes); }
  std::string& body() { return body_; }
  const std::string& body() const { return body_; }

  // Says that this answer depends on nothing but the request's bytes and the moment: requests
  // byte for byte the same that arrive at the same moment (a pipelined batch, or the same request
  // on other connections served in the same wake-up of the engine) may get copies of it without
  // the handler running again. Off unless the handler sets it.
  void SetRepeatable() { repeatable_ = true; }
  bool repeatable() const { return repeatable_; }

  // Back to the state of a new response; keeps the body's capacity.
  void Reset();

 private:
  int status_ = 0;
  bool repeatable_ = false;
  std::string_view fixed_content_type_;  // static text; when set, it is the type
  std::string content_type_;             // empty: none set; keeps its capacity across Reset
  char headers_[kHeaderSpace];
  size_t headers_len_ = 0;
  std::string body_;
};

}  // namespace kv::http
