// OutputWriter: where a component writes its HTML.
//
// A writer accepts bytes and reports the first failure. BufferWriter appends to an in-memory
// buffer and never fails; components recognise it (InMemoryBuffer) and write straight into the
// buffer instead of rendering into a pooled one and copying. A writer belongs to one render at
// a time; none is thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace kv::server {

class OutputWriter {
 public:
  virtual ~OutputWriter() = default;
  virtual Error Write(std::string_view bytes) = 0;
  // The buffer behind this writer when it is an in-memory one; null otherwise.
  virtual std::string* InMemoryBuffer() { return nullptr; }
};

// Appends to a caller-owned string.
class BufferWriter final : public OutputWriter {
 public:
  explicit BufferWriter(std::string& buffer) : buffer_(buffer) {}
  Error Write(std::string_view bytes) override {
    buffer_.append(bytes);
    return Error();
  }
  std::string* InMemoryBuffer() override { return &buffer_; }

 private:
  std::string& buffer_;
};

}  // namespace kv::server
