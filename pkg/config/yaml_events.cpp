#include "pkg/config/yaml_events.h"

#include <algorithm>
#include <string>

namespace kv::config {

YamlEventReader::YamlEventReader(std::string_view bytes) : bytes_(bytes) {
  ready_ = yaml_parser_initialize(&parser_) != 0;
  if (ready_) {
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(bytes_.data()),
                                 bytes_.size());
  }
}

YamlEventReader::~YamlEventReader() {
  if (ready_) yaml_parser_delete(&parser_);
}

Error YamlEventReader::Next(YamlEvent& event) {
  if (!ready_) return Error::Failure("yaml: out of memory");
  if (event.filled_) {
    yaml_event_delete(&event.event_);
    event.filled_ = false;
  }
  if (yaml_parser_parse(&parser_, &event.event_) == 0) return ParserError();
  event.filled_ = true;
  return Error();
}

Error YamlEventReader::ParserError() const {
  const std::string problem =
      parser_.problem != nullptr ? parser_.problem : "unknown problem parsing YAML content";
  std::string text = "yaml: ";
  switch (parser_.error) {
    case YAML_SCANNER_ERROR:
    case YAML_PARSER_ERROR:
      text += "line " + std::to_string(parser_.problem_mark.line + 1) + ": ";
      break;
    case YAML_READER_ERROR: {
      // The reader knows only the byte offset; the line is counted from the bytes before it.
      const size_t offset = std::min(parser_.problem_offset, bytes_.size());
      const auto breaks =
          std::count(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset), '\n');
      text += "line " + std::to_string(breaks + 1) + ": ";
      break;
    }
    default:
      break;
  }
  text += problem;
  return Error::Failure(std::move(text));
}

}  // namespace kv::config
