// IsolatedYamlEvents: the events of YamlEventReader (yaml_events.h), read in a child process of
// its own and handed over a pipe. libfyaml 0.7.12 faults on some crafted documents (a write
// through a wild pointer, a null dereference); in the child such a fault ends the child, not the
// start, and comes back as a yaml error. The child reads the bytes the parent had when it was
// made (its copy of the memory), writes each event as a small record and leaves with _exit, so
// it runs no destructor and flushes nothing of the parent's. The parent holds one event and a
// read buffer, never the stream; a child that hands over nothing for a minute is ended.
// One reader per thread; the bytes must outlive the reader.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/unique_fd.h"
#include "pkg/config/yaml_events.h"

namespace kv::config {

class IsolatedYamlEvents {
 public:
  explicit IsolatedYamlEvents(std::string_view bytes);
  IsolatedYamlEvents(const IsolatedYamlEvents&) = delete;
  IsolatedYamlEvents& operator=(const IsolatedYamlEvents&) = delete;
  ~IsolatedYamlEvents();  // ends the child by its pid if it still runs, and reaps it

  // As YamlEventReader::Next; also fails when the child could not be made or ended without
  // handing over its answer ("yaml: the YAML reader failed on this document (signal 11)").
  Error Next(YamlEvent& event);

 private:
  bool Fill(void* to, size_t size);
  Error ChildEnded();

  pid_t child_ = -1;
  UniqueFd from_child_;
  Error start_error_;
  std::string buffer_;
  size_t read_at_ = 0;
  bool quiet_ = false;  // the child handed over nothing for a minute
  std::string text_;
  std::string tag_;
  std::string anchor_;
};

}  // namespace kv::config
