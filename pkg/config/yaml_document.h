// YamlDocument: the configuration document, the first YAML document of a byte buffer read into a
// compact tree whose scalar kinds follow scalar_kind.h.
//
// Nodes live in one arena per document and are reached through YamlNode handles. Aliases share
// the anchored node instead of copying it; merge keys ("<<" with a mapping or a sequence of
// mappings) are resolved when their mapping ends, explicit keys winning over merged ones and
// earlier merged mappings over later ones. Lookups descend through mappings only, so a sequence
// keeps no items unless a merge can still reach them (it is anchored, or it is the value of a
// merge key), and then only its mappings: a long list costs its parse, not its size in nodes.
// The work of merging is bounded, and so is the depth of the tree (counted through aliases), so
// a hostile document fails with a yaml error instead of exhausting memory or the stack. A built
// document is immutable and may be read from any thread; building is single-threaded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/result.h"
#include "pkg/config/scalar_kind.h"
#include "pkg/config/value_kind.h"

namespace kv::config {

struct YamlStorage;

// One node of a document; a small handle, valid while its document lives. Two handles compare
// equal when they name the same node (an alias and its anchor's node do).
class YamlNode {
 public:
  // Made by the document that holds `storage`.
  YamlNode(const YamlStorage* storage, uint32_t index) : storage_(storage), index_(index) {}

  ValueKind kind() const;
  int line() const;    // 1-based line where the node begins
  int height() const;  // levels of nodes from this one down, aliases followed
  // Scalars: the text (decoded for !!binary; as written otherwise) and the value it holds.
  std::string_view text() const;
  ScalarValue scalar() const;
  // Mappings: the entries, merges applied; 0 for every other kind.
  size_t size() const;
  YamlNode key(size_t entry) const;
  YamlNode value(size_t entry) const;
  // The value of the string key equal to `key` (keys of other kinds never match).
  std::optional<YamlNode> Find(std::string_view key) const;

  bool operator==(const YamlNode& other) const {
    return storage_ == other.storage_ && index_ == other.index_;
  }

 private:
  const YamlStorage* storage_;
  uint32_t index_;
};

// Limits that keep a hostile document from costing unbounded work or stack.
inline constexpr int kMaxNodeHeight = 1000;
inline constexpr size_t kMaxMergeWork = 1'000'000;  // merged entries examined, whole document
inline constexpr size_t kMaxYamlBytes = size_t{1} << 30;

class YamlDocument {
 public:
  YamlDocument(YamlDocument&&) noexcept;
  YamlDocument& operator=(YamlDocument&&) noexcept;
  ~YamlDocument();

  // The top mapping (empty for an empty document, comments only, or a null top node).
  YamlNode top() const;

 private:
  friend Result<YamlDocument> ParseYamlDocument(std::string_view bytes);
  explicit YamlDocument(std::unique_ptr<YamlStorage> storage);
  std::unique_ptr<YamlStorage> storage_;
};

// Reads the first document of `bytes` (UTF-8, UTF-16 or UTF-32: yaml_encoding.h); nothing after
// its end is read. Fails with
// "yaml: line N: problem" for a syntax error (the problem in libfyaml's words), malformed UTF-8
// within the document, an unknown alias, a value its tag cannot read, a bad merge or an exceeded
// limit; and with "yaml: unmarshal errors:" and one "\n  line N: ..." detail per problem when the
// top node is not a mapping or a mapping repeats a key (all repeated keys are reported).
Result<YamlDocument> ParseYamlDocument(std::string_view bytes);

}  // namespace kv::config
