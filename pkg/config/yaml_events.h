// YamlEventReader: owns one libyaml event parser over a byte buffer and hands out its events one
// at a time, turning a parser failure into the "yaml: line N: problem" error.
//
// The buffer must outlive the reader. Not thread-safe: one reader per thread.
#pragma once

#include <yaml.h>

#include <string_view>

#include "pkg/base/error.h"

namespace kv::config {

// One event; deleted when it goes out of scope.
class YamlEvent {
 public:
  YamlEvent() = default;
  YamlEvent(const YamlEvent&) = delete;
  YamlEvent& operator=(const YamlEvent&) = delete;
  ~YamlEvent() {
    if (filled_) yaml_event_delete(&event_);
  }

  const yaml_event_t& get() const { return event_; }
  yaml_event_type_t type() const { return event_.type; }
  // 1-based line where the event's text begins.
  int line() const { return static_cast<int>(event_.start_mark.line) + 1; }

 private:
  friend class YamlEventReader;
  yaml_event_t event_{};
  bool filled_ = false;
};

class YamlEventReader {
 public:
  explicit YamlEventReader(std::string_view bytes);
  YamlEventReader(const YamlEventReader&) = delete;
  YamlEventReader& operator=(const YamlEventReader&) = delete;
  ~YamlEventReader();

  // Fills `event` with the next event, or fails with the parser's problem. After a failure or the
  // stream's end, the reader must not be asked again.
  Error Next(YamlEvent& event);

 private:
  Error ParserError() const;

  std::string_view bytes_;
  yaml_parser_t parser_{};
  bool ready_ = false;
};

}  // namespace kv::config
