#include "pkg/config/yaml_document.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>

#include "pkg/base/quote.h"
#include "pkg/config/yaml_events.h"

namespace kv::config {
namespace {

constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";

Error LineError(int line, std::string_view reason) {
  std::string text = "yaml: line " + std::to_string(line) + ": ";
  text += reason;
  return Error::Failure(std::move(text));
}

std::string_view Text(const yaml_char_t* text) {
  return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text));
}

// What makes two keys of one mapping the same key: kind and value, so 10 and 0xA collide and the
// string "10" does not. Keys that are collections have no identity and never collide.
std::optional<std::string> KeyIdentity(const YamlNode& key) {
  const ScalarValue& s = key.scalar;
  switch (key.kind) {
    case ValueKind::kString:
      return "s" + s.text;
    case ValueKind::kInt:
      return "i" + std::to_string(s.integer);
    case ValueKind::kUint64:
      return "i" + std::to_string(s.unsigned_integer);
    case ValueKind::kBool:
      return s.boolean ? "btrue" : "bfalse";
    case ValueKind::kNull:
      return "n";
    case ValueKind::kFloat:
      return "f" + s.text;
    case ValueKind::kTimestamp:
      return "t" + s.text;
    case ValueKind::kSequence:
    case ValueKind::kMapping:
      return std::nullopt;
  }
  return std::nullopt;
}

struct Frame {
  std::shared_ptr<YamlNode> node;
  std::string anchor;
  YamlNodePtr pending_key;  // a mapping's key waiting for its value
  int pending_key_line = 0;
  bool pending_merge = false;
  std::vector<YamlNodePtr> merge_sources;
  std::unordered_map<std::string, int> key_lines;  // key identity -> line of its first occurrence
};

struct Problem {
  int line;
  std::string text;
};

class DocumentBuilder {
 public:
  explicit DocumentBuilder(std::string_view bytes) : bytes_(bytes) {}
  Result<YamlNodePtr> Build();

 private:
  Error OnEvent(const YamlEvent& event, bool& done);
  Error OnScalar(const YamlEvent& event);
  Error OnCollectionStart(const YamlEvent& event, ValueKind kind);
  Error OnCollectionEnd();
  Error OnAlias(const YamlEvent& event);
  Error Attach(YamlNodePtr node, bool merge_key, int line);
  Error AddMergeSource(Frame& frame, const YamlNodePtr& value, int line);
  void AddEntry(Frame& frame, YamlNodePtr value);
  Error ApplyMerges(Frame& frame);
  Result<YamlNodePtr> Finish();

  std::string_view bytes_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, YamlNodePtr> anchors_;
  YamlNodePtr top_;
  std::vector<Problem> problems_;
  size_t merge_work_ = 0;
};

Result<YamlNodePtr> DocumentBuilder::Build() {
  YamlEventReader reader(bytes_);
  YamlEvent event;
  bool done = false;
  while (!done) {
    if (Error error = reader.Next(event)) return error;
    if (Error error = OnEvent(event, done)) return error;
  }
  return Finish();
}

Error DocumentBuilder::OnEvent(const YamlEvent& event, bool& done) {
  switch (event.type()) {
    case YAML_SCALAR_EVENT:
      return OnScalar(event);
    case YAML_SEQUENCE_START_EVENT:
      return OnCollectionStart(event, ValueKind::kSequence);
    case YAML_MAPPING_START_EVENT:
      return OnCollectionStart(event, ValueKind::kMapping);
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT:
      return OnCollectionEnd();
    case YAML_ALIAS_EVENT:
      return OnAlias(event);
    case YAML_STREAM_START_EVENT:
    case YAML_DOCUMENT_START_EVENT:
      return Error();
    case YAML_DOCUMENT_END_EVENT:  // later documents of the stream are never read
    case YAML_STREAM_END_EVENT:
    case YAML_NO_EVENT:
      done = true;
      return Error();
  }
  done = true;
  return Error();
}

Error DocumentBuilder::OnScalar(const YamlEvent& event) {
  const auto& data = event.get().data.scalar;
  const std::string_view text(reinterpret_cast<const char*>(data.value), data.length);
  const std::string_view tag = Text(data.tag);
  const bool plain = data.style == YAML_PLAIN_SCALAR_STYLE;
  const bool merge_key = tag == kMergeTag || (data.tag == nullptr && plain && text == "<<");

  auto node = std::make_shared<YamlNode>();
  node->line = event.line();
  if (merge_key) {
    node->scalar.text = std::string(text);
  } else if (data.tag != nullptr) {
    Result<ScalarValue> value = ResolveTaggedScalar(tag, text);
    if (!value.ok()) return LineError(node->line, value.error().message());
    node->scalar = std::move(value).value();
    node->short_tag = tag == "!" ? std::string(ShortTag(ValueKind::kString)) : ShortTagName(tag);
  } else if (plain) {
    node->scalar = ResolvePlainScalar(text);
  } else {
    node->scalar.kind = ValueKind::kString;
    node->scalar.text = std::string(text);
  }
  node->kind = node->scalar.kind;
  if (node->short_tag.empty()) node->short_tag = std::string(ShortTag(node->kind));
  if (data.anchor != nullptr) anchors_[std::string(Text(data.anchor))] = node;
  return Attach(std::move(node), merge_key, event.line());
}

Error DocumentBuilder::OnCollectionStart(const YamlEvent& event, ValueKind kind) {
  if (stack_.size() >= static_cast<size_t>(kMaxNodeHeight)) {
    return LineError(event.line(),
                     "document nests deeper than " + std::to_string(kMaxNodeHeight) + " levels");
  }
  const bool sequence = kind == ValueKind::kSequence;
  const yaml_char_t* raw_tag =
      sequence ? event.get().data.sequence_start.tag : event.get().data.mapping_start.tag;
  const yaml_char_t* anchor =
      sequence ? event.get().data.sequence_start.anchor : event.get().data.mapping_start.anchor;
  const std::string_view tag = Text(raw_tag);
  const std::string own_tag = std::string(kYamlTagPrefix) + (sequence ? "seq" : "map");
  if (tag.substr(0, kYamlTagPrefix.size()) == kYamlTagPrefix && tag != own_tag) {
    return LineError(event.line(), std::string("cannot read a ") + (sequence ? "sequence" : "mapping") +
                                       " as " + ShortTagName(tag));
  }
  Frame frame;
  frame.node = std::make_shared<YamlNode>();
  frame.node->kind = kind;
  frame.node->line = event.line();
  frame.node->short_tag = tag.empty() || tag == "!" ? std::string(ShortTag(kind)) : ShortTagName(tag);
  frame.anchor = std::string(Text(anchor));
  stack_.push_back(std::move(frame));
  return Error();
}

Error DocumentBuilder::OnCollectionEnd() {
  if (stack_.empty()) return Error::Failure("yaml: unknown problem parsing YAML content");
  Frame frame = std::move(stack_.back());
  stack_.pop_back();
  if (Error error = ApplyMerges(frame)) return error;
  YamlNode& node = *frame.node;
  int below = 0;
  for (const YamlNodePtr& item : node.items) below = std::max(below, item->height);
  for (const auto& [key, value] : node.entries) below = std::max({below, key->height, value->height});
  node.height = below + 1;
  if (node.height > kMaxNodeHeight) {
    return LineError(node.line, "document nests deeper than " + std::to_string(kMaxNodeHeight) +
                                    " levels (aliases followed)");
  }
  if (!frame.anchor.empty()) anchors_[frame.anchor] = frame.node;
  const int line = node.line;
  return Attach(std::move(frame.node), false, line);
}

Error DocumentBuilder::OnAlias(const YamlEvent& event) {
  const std::string name(Text(event.get().data.alias.anchor));
  const auto found = anchors_.find(name);
  // An anchor counts once its node is complete, so an alias can never reach its own ancestor.
  if (found == anchors_.end()) return LineError(event.line(), "unknown anchor '" + name + "' referenced");
  if (found->second->height + static_cast<int>(stack_.size()) > kMaxNodeHeight) {
    return LineError(event.line(), "document nests deeper than " + std::to_string(kMaxNodeHeight) +
                                       " levels (aliases followed)");
  }
  return Attach(found->second, false, event.line());
}

Error DocumentBuilder::Attach(YamlNodePtr node, bool merge_key, int line) {
  if (stack_.empty()) {
    if (!top_) top_ = std::move(node);
    return Error();
  }
  Frame& frame = stack_.back();
  if (frame.node->kind == ValueKind::kSequence) {
    frame.node->items.push_back(std::move(node));
    return Error();
  }
  if (!frame.pending_key) {
    frame.pending_key = std::move(node);
    frame.pending_key_line = line;
    frame.pending_merge = merge_key;
    return Error();
  }
  if (frame.pending_merge) {
    frame.pending_key.reset();
    return AddMergeSource(frame, node, line);
  }
  AddEntry(frame, std::move(node));
  return Error();
}

Error DocumentBuilder::AddMergeSource(Frame& frame, const YamlNodePtr& value, int line) {
  if (value->kind == ValueKind::kMapping) {
    frame.merge_sources.push_back(value);
    return Error();
  }
  if (value->kind == ValueKind::kSequence &&
      std::all_of(value->items.begin(), value->items.end(),
                  [](const YamlNodePtr& item) { return item->kind == ValueKind::kMapping; })) {
    frame.merge_sources.insert(frame.merge_sources.end(), value->items.begin(), value->items.end());
    return Error();
  }
  return LineError(line, "a merge key needs a mapping or a sequence of mappings");
}

void DocumentBuilder::AddEntry(Frame& frame, YamlNodePtr value) {
  YamlNodePtr key = std::move(frame.pending_key);
  if (const std::optional<std::string> identity = KeyIdentity(*key)) {
    const auto [first, inserted] = frame.key_lines.emplace(*identity, frame.pending_key_line);
    if (!inserted) {
      problems_.push_back({frame.pending_key_line, "line " + std::to_string(frame.pending_key_line) +
                                                       ": mapping key " + Quote(key->scalar.text) +
                                                       " already defined at line " +
                                                       std::to_string(first->second)});
      return;
    }
  }
  frame.node->entries.emplace_back(std::move(key), std::move(value));
}

// Merged mappings were resolved when they ended, so one level of copying takes in their own
// merges too. The shared budget keeps chains of merges from costing more than linear-ish work.
Error DocumentBuilder::ApplyMerges(Frame& frame) {
  for (const YamlNodePtr& source : frame.merge_sources) {
    for (const auto& [key, value] : source->entries) {
      if (++merge_work_ > kMaxMergeWork) {
        return LineError(frame.node->line, "too much alias and merge expansion (more than " +
                                               std::to_string(kMaxMergeWork) + " merged entries)");
      }
      const std::optional<std::string> identity = KeyIdentity(*key);
      if (identity && !frame.key_lines.emplace(*identity, 0).second) continue;  // an earlier key wins
      frame.node->entries.emplace_back(key, value);
    }
  }
  return Error();
}

Result<YamlNodePtr> DocumentBuilder::Finish() {
  if (!top_ || top_->kind == ValueKind::kNull) {
    auto empty = std::make_shared<YamlNode>();
    empty->kind = ValueKind::kMapping;
    empty->short_tag = std::string(ShortTag(ValueKind::kMapping));
    top_ = std::move(empty);
  } else if (top_->kind != ValueKind::kMapping) {
    std::string detail = "line " + std::to_string(top_->line) + ": cannot unmarshal " + top_->short_tag;
    if (top_->kind != ValueKind::kSequence) detail += " `" + ShortExcerpt(top_->scalar.text) + "`";
    detail += " into ";
    detail += kMappingTypeName;
    problems_.insert(problems_.begin(), {top_->line, std::move(detail)});
  }
  if (problems_.empty()) return top_;
  std::stable_sort(problems_.begin(), problems_.end(),
                   [](const Problem& a, const Problem& b) { return a.line < b.line; });
  std::string text = "yaml: unmarshal errors:";
  for (const Problem& problem : problems_) text += "\n  " + problem.text;
  return Error::Failure(std::move(text));
}

}  // namespace

const YamlNode* YamlNode::Find(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    if (k->kind == ValueKind::kString && k->scalar.text == key) return v.get();
  }
  return nullptr;
}

Result<YamlDocument> ParseYamlDocument(std::string_view bytes) {
  DocumentBuilder builder(bytes);
  Result<YamlNodePtr> top = builder.Build();
  if (!top.ok()) return top.error();
  return YamlDocument(std::move(top).value());
}

}  // namespace kv::config
