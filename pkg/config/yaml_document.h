// YamlDocument: the configuration document, the first YAML document of a byte buffer read into a
// tree of immutable nodes whose kinds follow scalar_kind.h.
//
// Aliases share the anchored node instead of copying it; merge keys ("<<" with a mapping or a
// sequence of mappings) are resolved when their mapping ends, explicit keys winning over merged
// ones and earlier merged mappings over later ones. The work of merging is bounded, and so is
// the depth of the tree (counted through aliases), so a hostile document fails with a yaml error
// instead of exhausting memory or the stack. A built document is immutable and may be read from
// any thread; building is single-threaded.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/config/scalar_kind.h"
#include "pkg/config/value_kind.h"

namespace kv::config {

struct YamlNode;
using YamlNodePtr = std::shared_ptr<const YamlNode>;

struct YamlNode {
  ValueKind kind = ValueKind::kNull;
  ScalarValue scalar;              // scalars only
  std::string short_tag;           // the tag as messages show it ("!!str", "!!seq", "!custom")
  int line = 0;                    // 1-based line where the node begins
  int height = 1;                  // levels of nodes from this one down, aliases followed
  std::vector<YamlNodePtr> items;  // sequences
  std::vector<std::pair<YamlNodePtr, YamlNodePtr>> entries;  // mappings, merges applied

  // The value of the string key equal to `key`; nullptr when none (keys of other kinds never
  // match).
  const YamlNode* Find(std::string_view key) const;
};

// Limits that keep a hostile document from costing unbounded work or stack.
inline constexpr int kMaxNodeHeight = 1000;
inline constexpr size_t kMaxMergeWork = 1'000'000;  // merged entries examined, whole document

class YamlDocument {
 public:
  // The top mapping (empty for an empty document, comments only, or a null top node).
  const YamlNode& top() const { return *top_; }

 private:
  friend Result<YamlDocument> ParseYamlDocument(std::string_view bytes);
  explicit YamlDocument(YamlNodePtr top) : top_(std::move(top)) {}
  YamlNodePtr top_;
};

// Reads the first document of `bytes`. Fails with "yaml: line N: problem" for a syntax error, an
// unknown alias, a value its tag cannot read, a bad merge or an exceeded limit; and with
// "yaml: unmarshal errors:" and one "\n  line N: ..." detail per problem when the top node is not
// a mapping or a mapping repeats a key (all repeated keys are reported).
Result<YamlDocument> ParseYamlDocument(std::string_view bytes);

}  // namespace kv::config
