// YamlEventReader: the events of the first YAML document of a byte buffer, read with libfyaml (a
// YAML 1.2 parser), one at a time; a parser failure becomes the "yaml: line N: problem" error.
//
// Reading ends with the first document's end: nothing after it is parsed (only when a malformed
// byte follows is the next document's "---" looked for), so nothing after it can fail. The bytes
// are checked as UTF-8 only as far as the first document reaches. Events are
// streamed: the reader holds one event and the parser's small working state, never the whole
// stream. The buffer must outlive the reader. Not thread-safe: one reader per thread.
// libfyaml faults on a few crafted documents, so the start reads through IsolatedYamlEvents
// (yaml_reader_process.h), which runs this reader in a child process.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

struct fy_diag;
struct fy_event;
struct fy_parser;

namespace kv::config {

enum class YamlEventType {
  kStreamStart,
  kStreamEnd,
  kDocumentStart,
  kDocumentEnd,
  kMappingStart,
  kMappingEnd,
  kSequenceStart,
  kSequenceEnd,
  kScalar,
  kAlias,
};

// One event, valid until the next call of Next.
struct YamlEvent {
  YamlEventType type = YamlEventType::kStreamStart;
  int line = 1;             // 1-based line where the node begins (its anchor or tag, if any)
  std::string_view text;    // scalars: the value, escapes and folding applied
  bool plain = false;       // scalars: written unquoted and not as a block
  bool tagged = false;      // an explicit tag was written
  std::string_view tag;     // the resolved tag ("tag:yaml.org,2002:int", "!local", "!")
  std::string_view anchor;  // the anchor the node defines, or the one an alias names
};

class YamlEventReader {
 public:
  explicit YamlEventReader(std::string_view bytes);
  YamlEventReader(const YamlEventReader&) = delete;
  YamlEventReader& operator=(const YamlEventReader&) = delete;
  ~YamlEventReader();

  // Fills `event` with the next event, or fails with the parser's problem. The last event handed
  // out is the first document's end (or the stream's end when there is no document); after it,
  // or after a failure, the reader must not be asked again.
  Error Next(YamlEvent& event);

 private:
  Error ParserError();
  Error InvalidUtf8Error() const;
  size_t FirstDocumentEnd();
  size_t LineStart(int line) const;
  int LineOf(size_t offset) const;
  void Fill(YamlEvent& event);
  void Release();

  std::string_view original_;  // the bytes as given
  std::string_view bytes_;     // what the parser reads
  std::string patched_;        // the bytes with each malformed byte replaced, when there is one
  size_t first_malformed_;     // offset of the first malformed byte; the size when none
  fy_diag* diag_ = nullptr;
  fy_parser* parser_ = nullptr;
  fy_event* event_ = nullptr;
  int last_line_ = 1;
  size_t content_end_ = 0;  // the furthest offset an event has reached
};

// The length of the longest prefix of `bytes` that is well-formed UTF-8 (no overlong forms, no
// surrogates, nothing beyond U+10FFFF).
size_t ValidUtf8Prefix(std::string_view bytes);

}  // namespace kv::config
