#include "pkg/config/yaml_document.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/base/quote.h"
#include "pkg/config/yaml_encoding.h"
#include "pkg/config/yaml_reader_process.h"

namespace kv::config {

// One node in 20 bytes. Records and child slots sit in deques, which grow by fixed blocks, so
// the arena never holds an old and a new copy of itself at once.
struct NodeRecord {
  uint32_t first = 0;  // scalars: offset of the text in texts; collections: first child slot
  uint32_t size = 0;   // scalars: text length; mappings: entries (two slots each); sequences: kept items
  int32_t line = 0;
  // A scalar or an empty collection is one level; OnCollectionEnd sets one more than the tallest
  // child.
  int32_t height = 1;
  ValueKind kind = ValueKind::kNull;
  bool mixed = false;  // sequences: holds an item that is not a mapping
};

struct YamlStorage {
  std::deque<NodeRecord> nodes;
  std::deque<uint32_t> slots;
  std::string texts;
  uint32_t top = 0;
};

namespace {

constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";

Error LineError(int line, std::string_view reason) {
  std::string text = "yaml: line " + std::to_string(line) + ": ";
  text += reason;
  return Error::Failure(std::move(text));
}

Error TooDeep(int line, bool through_aliases) {
  return LineError(line, "document nests deeper than " + std::to_string(kMaxNodeHeight) + " levels" +
                             (through_aliases ? " (aliases followed)" : ""));
}

// What makes two keys of one mapping the same key: kind and value, so 10 and 0xA collide and the
// string "10" does not. Keys that are collections have no identity and never collide.
std::optional<std::string> KeyIdentity(const YamlNode& key) {
  // The leading letter keeps kinds apart: 10 and 0xA both give "i10", the string "10" gives "s10".
  // kUint64 can share the "i" because its values lie beyond the signed range and so never spell a
  // kInt's digits.
  switch (key.kind()) {
    case ValueKind::kString:
      return "s" + std::string(key.text());
    case ValueKind::kInt:
      return "i" + std::to_string(key.scalar().integer);
    case ValueKind::kUint64:
      return "i" + std::to_string(key.scalar().unsigned_integer);
    case ValueKind::kBool:
      return key.scalar().boolean ? "btrue" : "bfalse";
    case ValueKind::kNull:
      return "n";
    // Floats and timestamps go by their text, so 1.0 and 1.00 are two different keys.
    case ValueKind::kFloat:
      return "f" + std::string(key.text());
    case ValueKind::kTimestamp:
      return "t" + std::string(key.text());
    case ValueKind::kSequence:
    case ValueKind::kMapping:
      return std::nullopt;
  }
  return std::nullopt;
}

// Where the arena stood when an item began: a sequence that keeps no items gives back what an
// item took once it is attached, unless an anchor defined inside it may still be named.
struct Mark {
  size_t nodes = 0;
  size_t slots = 0;
  size_t texts = 0;
  size_t anchors_defined = 0;
};

struct Frame {
  uint32_t node = 0;
  ValueKind kind = ValueKind::kMapping;
  std::string anchor;
  size_t open_start = 0;   // this collection's children in the open-children stack
  bool keep_items = true;  // sequences: a merge may still reach the items
  int child_height = 0;    // tallest child so far
  Mark item_start;         // sequences that keep no items
  bool has_pending_key = false;
  bool pending_merge = false;
  uint32_t pending_key = 0;
  std::vector<uint32_t> merge_sources;
};

// The text is complete when the problem is found, because the nodes it speaks of may be cut from
// the arena before Finish runs.
struct Problem {
  int line;
  std::string text;
};

class DocumentBuilder {
 public:
  explicit DocumentBuilder(std::string_view bytes)
      : bytes_(bytes), storage_(std::make_unique<YamlStorage>()) {}
  Result<std::unique_ptr<YamlStorage>> Build();

 private:
  Error OnEvent(const YamlEvent& event, bool& done);
  Error OnScalar(const YamlEvent& event);
  Error OnCollectionStart(const YamlEvent& event, ValueKind kind);
  Error OnCollectionEnd();
  Error OnAlias(const YamlEvent& event);
  Error Attach(uint32_t node, bool merge_key, int line);
  void AttachItem(Frame& frame, uint32_t node);
  Error AddMergeSource(Frame& frame, uint32_t value, int line);
  void FindRepeatedKeys(const Frame& frame);
  Error ApplyMerges(Frame& frame);
  void Define(const std::string& anchor, uint32_t node);
  uint32_t NewNode(ValueKind kind, int line);
  Mark Here() const;
  void Truncate(const Mark& mark);
  std::string RootShortTag(const YamlEvent& event, ValueKind kind) const;
  YamlNode Node(uint32_t index) const { return YamlNode(storage_.get(), index); }
  Result<std::unique_ptr<YamlStorage>> Finish();

  std::string_view bytes_;
  std::unique_ptr<YamlStorage> storage_;
  std::vector<Frame> stack_;
  std::deque<uint32_t> open_;  // children of the open collections, innermost last
  std::unordered_map<std::string, uint32_t> anchors_;
  // Counts definitions, not names: giving a known name a new node leaves the size of anchors_ as
  // it was but still raises this, and AttachItem relies on seeing that.
  size_t anchors_defined_ = 0;
  bool has_root_ = false;
  std::string root_tag_;
  std::vector<Problem> problems_;
  size_t merge_work_ = 0;
};

Result<std::unique_ptr<YamlStorage>> DocumentBuilder::Build() {
  if (bytes_.size() > kMaxYamlBytes) return Error::Failure("yaml: document is larger than 1 GiB");
  IsolatedYamlEvents reader(bytes_);
  YamlEvent event;
  bool done = false;
  while (!done) {
    if (Error error = reader.Next(event)) return error;
    if (Error error = OnEvent(event, done)) return error;
  }
  return Finish();
}

Error DocumentBuilder::OnEvent(const YamlEvent& event, bool& done) {
  switch (event.type) {
    case YamlEventType::kScalar:
      return OnScalar(event);
    case YamlEventType::kSequenceStart:
      return OnCollectionStart(event, ValueKind::kSequence);
    case YamlEventType::kMappingStart:
      return OnCollectionStart(event, ValueKind::kMapping);
    case YamlEventType::kSequenceEnd:
    case YamlEventType::kMappingEnd:
      return OnCollectionEnd();
    case YamlEventType::kAlias:
      return OnAlias(event);
    case YamlEventType::kStreamStart:
    case YamlEventType::kDocumentStart:
      return Error();
    case YamlEventType::kDocumentEnd:  // later documents of the stream are never read
    case YamlEventType::kStreamEnd:
      done = true;
      return Error();
  }
  done = true;
  return Error();
}

uint32_t DocumentBuilder::NewNode(ValueKind kind, int line) {
  NodeRecord record;
  record.kind = kind;
  record.line = line;
  storage_->nodes.push_back(record);
  return static_cast<uint32_t>(storage_->nodes.size() - 1);
}

Mark DocumentBuilder::Here() const {
  return {storage_->nodes.size(), storage_->slots.size(), storage_->texts.size(), anchors_defined_};
}

// Callers must make sure that no anchor or slot names a node past the mark, since its index will
// be given out again.
void DocumentBuilder::Truncate(const Mark& mark) {
  storage_->nodes.resize(mark.nodes);
  storage_->slots.resize(mark.slots);
  storage_->texts.resize(mark.texts);
}

// A repeated anchor name moves to the new node; aliases already attached hold the old index and
// are unaffected.
void DocumentBuilder::Define(const std::string& anchor, uint32_t node) {
  if (anchor.empty()) return;
  anchors_[anchor] = node;
  ++anchors_defined_;
}

std::string DocumentBuilder::RootShortTag(const YamlEvent& event, ValueKind kind) const {
  if (!event.tagged || event.tag == "!") return std::string(ShortTag(kind));
  return ShortTagName(event.tag);
}

Error DocumentBuilder::OnScalar(const YamlEvent& event) {
  // Quoting makes << an ordinary key, as event.plain is then false, while an explicit merge tag
  // works whatever the text. The flag has an effect only if Attach takes this scalar as a
  // mapping's key.
  const bool merge_key = event.tag == kMergeTag || (!event.tagged && event.plain && event.text == "<<");
  ScalarValue value;
  if (merge_key) {
    value.kind = ValueKind::kString;
  } else if (event.tagged) {
    Result<ScalarValue> tagged = ResolveTaggedScalar(event.tag, event.text);
    if (!tagged.ok()) return LineError(event.line, tagged.error().message());
    value = std::move(tagged).value();
  } else if (event.plain) {
    value = ResolvePlainScalar(event.text);
  } else {
    value.kind = ValueKind::kString;
    value.text = std::string(event.text);
  }
  if (stack_.empty() && !has_root_) root_tag_ = RootShortTag(event, value.kind);
  const uint32_t node = NewNode(value.kind, event.line);
  NodeRecord& record = storage_->nodes.back();
  record.first = static_cast<uint32_t>(storage_->texts.size());
  record.size = static_cast<uint32_t>(value.text.size());
  storage_->texts += value.text;
  // Has to precede Attach: AttachItem drops an item when no anchor was defined since its mark, and
  // an anchor on this very scalar must count, or its name would point at a removed node.
  Define(std::string(event.anchor), node);
  return Attach(node, merge_key, event.line);
}

Error DocumentBuilder::OnCollectionStart(const YamlEvent& event, ValueKind kind) {
  if (stack_.size() >= static_cast<size_t>(kMaxNodeHeight)) return TooDeep(event.line, false);
  const bool sequence = kind == ValueKind::kSequence;
  const std::string own_tag = std::string(kYamlTagPrefix) + (sequence ? "seq" : "map");
  if (event.tag.substr(0, kYamlTagPrefix.size()) == kYamlTagPrefix && event.tag != own_tag) {
    return LineError(event.line, std::string("cannot read a ") + (sequence ? "sequence" : "mapping") +
                                     " as " + ShortTagName(event.tag));
  }
  if (stack_.empty() && !has_root_) root_tag_ = RootShortTag(event, kind);
  const bool merge_value = !stack_.empty() && stack_.back().has_pending_key && stack_.back().pending_merge;
  Frame frame;
  frame.node = NewNode(kind, event.line);
  frame.kind = kind;
  frame.anchor = std::string(event.anchor);
  frame.open_start = open_.size();
  frame.keep_items = !sequence || !frame.anchor.empty() || merge_value;
  frame.item_start = Here();
  stack_.push_back(std::move(frame));
  return Error();
}

Error DocumentBuilder::OnCollectionEnd() {
  if (stack_.empty()) return Error::Failure("yaml: unknown problem parsing YAML content");
  Frame& frame = stack_.back();
  if (frame.kind == ValueKind::kMapping) {
    // Runs while open_ holds only the entries written in this mapping; ApplyMerges then adds the
    // merged ones, which are not repeats.
    FindRepeatedKeys(frame);
    if (Error error = ApplyMerges(frame)) return error;
  }
  // The children move from the open stack into the arena's slots, contiguous for this node.
  const size_t count = open_.size() - frame.open_start;
  NodeRecord& record = storage_->nodes[frame.node];
  record.first = static_cast<uint32_t>(storage_->slots.size());
  record.size = static_cast<uint32_t>(frame.kind == ValueKind::kMapping ? count / 2 : count);
  storage_->slots.insert(storage_->slots.end(), open_.begin() + static_cast<std::ptrdiff_t>(frame.open_start),
                         open_.end());
  open_.resize(frame.open_start);
  // child_height also covers items that were dropped, so a sequence that keeps no items still
  // reports its height.
  record.height = frame.child_height + 1;
  if (record.height > kMaxNodeHeight) return TooDeep(record.line, true);
  // Copied out because pop_back destroys the frame and Attach may cut this node's record away.
  const uint32_t node = frame.node;
  const int line = record.line;
  Define(frame.anchor, node);
  stack_.pop_back();
  return Attach(node, false, line);
}

Error DocumentBuilder::OnAlias(const YamlEvent& event) {
  const std::string name(event.anchor);
  const auto found = anchors_.find(name);
  // An anchor counts once its node is complete, so an alias can never reach its own ancestor.
  if (found == anchors_.end()) {
    return LineError(event.line, "unknown anchor '" + EscapeControlBytes(name) + "' referenced");
  }
  // Adds the levels above the alias to those below it: a node 600 levels high under 601 open
  // collections would reach 1201, over the limit of 1000.
  if (storage_->nodes[found->second].height + static_cast<int>(stack_.size()) > kMaxNodeHeight) {
    return TooDeep(event.line, true);
  }
  return Attach(found->second, false, event.line);
}

// Gives a finished node to the innermost open collection, or makes it the top node if none is
// open. In a mapping, calls alternate between key and value.
Error DocumentBuilder::Attach(uint32_t node, bool merge_key, int line) {
  if (stack_.empty()) {
    if (!has_root_) storage_->top = node;
    has_root_ = true;
    return Error();
  }
  Frame& frame = stack_.back();
  // Read first, because AttachItem may remove the node's record.
  frame.child_height = std::max(frame.child_height, static_cast<int>(storage_->nodes[node].height));
  if (frame.kind == ValueKind::kSequence) {
    AttachItem(frame, node);
    return Error();
  }
  if (!frame.has_pending_key) {
    frame.has_pending_key = true;
    frame.pending_key = node;
    frame.pending_merge = merge_key;
    return Error();
  }
  frame.has_pending_key = false;
  // The merge key itself is never pushed, so it does not show up as an entry; its value only names
  // sources for ApplyMerges.
  if (frame.pending_merge) return AddMergeSource(frame, node, line);
  open_.push_back(frame.pending_key);
  open_.push_back(node);
  return Error();
}

// A kept sequence stacks its mappings and notes in "mixed" that it saw anything else; other
// sequences give the item's storage back. In "[&x 5, 6]" the 5 stays because its anchor raised the
// count, and the mark moves past it; the 6 is cut, and the next node reuses its index.
void DocumentBuilder::AttachItem(Frame& frame, uint32_t node) {
  const bool mapping = storage_->nodes[node].kind == ValueKind::kMapping;
  if (frame.keep_items) {
    if (mapping) {
      open_.push_back(node);
    } else {
      storage_->nodes[frame.node].mixed = true;
    }
    return;
  }
  // An index below the mark is an alias to an older node, which took no new storage.
  if (node >= frame.item_start.nodes && anchors_defined_ == frame.item_start.anchors_defined) {
    Truncate(frame.item_start);
  }
  // Moves past anything that was kept, so the next item is judged by its own anchors and can cut
  // only its own nodes.
  frame.item_start = Here();
}

Error DocumentBuilder::AddMergeSource(Frame& frame, uint32_t value, int line) {
  const NodeRecord& record = storage_->nodes[value];
  if (record.kind == ValueKind::kMapping) {
    frame.merge_sources.push_back(value);
    return Error();
  }
  if (record.kind == ValueKind::kSequence && !record.mixed) {
    for (uint32_t i = 0; i < record.size; ++i)
      frame.merge_sources.push_back(storage_->slots[record.first + i]);
    return Error();
  }
  return LineError(line, "a merge key needs a mapping or a sequence of mappings");
}

// Keys are compared through a sorted list of identity hashes, a few bytes per entry, so a large
// mapping costs no table of its keys' texts.
void DocumentBuilder::FindRepeatedKeys(const Frame& frame) {
  struct Seen {
    size_t hash;
    size_t position;  // entry index within the mapping
  };
  const size_t entries = (open_.size() - frame.open_start) / 2;
  std::vector<Seen> seen;
  seen.reserve(entries);
  std::vector<std::optional<std::string>> identities;  // only for keys whose hash repeats
  for (size_t i = 0; i < entries; ++i) {
    const std::optional<std::string> identity = KeyIdentity(Node(open_[frame.open_start + 2 * i]));
    if (identity) seen.push_back({std::hash<std::string>{}(*identity), i});
  }
  // Equal hashes become neighbours, and within such a run the entries stay in document order.
  std::sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.position < b.position;
  });
  std::vector<std::pair<size_t, size_t>> repeats;  // (repeated entry, its first occurrence)
  for (size_t begin = 0; begin < seen.size();) {
    size_t end = begin + 1;
    while (end < seen.size() && seen[end].hash == seen[begin].hash) ++end;
    for (size_t i = begin + 1; i < end; ++i) {
      const YamlNode key = Node(open_[frame.open_start + 2 * seen[i].position]);
      // Equal hashes may still be different keys, so identities are compared in full. The scan
      // stops at the earliest match: three equal keys at 0, 1 and 2 give (1, 0) and (2, 0).
      for (size_t j = begin; j < i; ++j) {
        if (KeyIdentity(Node(open_[frame.open_start + 2 * seen[j].position])) == KeyIdentity(key)) {
          repeats.emplace_back(seen[i].position, seen[j].position);
          break;
        }
      }
    }
    begin = end;
  }
  std::sort(repeats.begin(), repeats.end());
  for (const auto& [repeated, first] : repeats) {
    const YamlNode key = Node(open_[frame.open_start + 2 * repeated]);
    const int first_line = Node(open_[frame.open_start + 2 * first]).line();
    problems_.push_back({key.line(), "line " + std::to_string(key.line()) + ": mapping key " +
                                         Quote(key.text()) + " already defined at line " +
                                         std::to_string(first_line)});
  }
}

// Merged mappings were resolved when they ended, so one level of copying takes in their own
// merges too. The shared budget keeps chains of merges from costing more than linear-ish work.
Error DocumentBuilder::ApplyMerges(Frame& frame) {
  if (frame.merge_sources.empty()) return Error();
  std::unordered_set<std::string> present;
  for (size_t slot = frame.open_start; slot < open_.size(); slot += 2) {
    if (std::optional<std::string> identity = KeyIdentity(Node(open_[slot])))
      present.insert(std::move(*identity));
  }
  for (const uint32_t source : frame.merge_sources) {
    const NodeRecord record = storage_->nodes[source];
    for (uint32_t entry = 0; entry < record.size; ++entry) {
      if (++merge_work_ > kMaxMergeWork) {
        return LineError(storage_->nodes[frame.node].line, "too much alias and merge expansion (more than " +
                                                               std::to_string(kMaxMergeWork) +
                                                               " merged entries)");
      }
      const uint32_t key = storage_->slots[record.first + 2 * entry];
      const uint32_t value = storage_->slots[record.first + 2 * entry + 1];
      std::optional<std::string> identity = KeyIdentity(Node(key));
      if (identity && !present.insert(std::move(*identity)).second) continue;  // an earlier key wins
      open_.push_back(key);
      open_.push_back(value);
      frame.child_height = std::max({frame.child_height, static_cast<int>(storage_->nodes[key].height),
                                     static_cast<int>(storage_->nodes[value].height)});
    }
  }
  return Error();
}

Result<std::unique_ptr<YamlStorage>> DocumentBuilder::Finish() {
  // No node at all and a null top node both count as empty and get a new mapping of size 0.
  const bool empty = !has_root_ || storage_->nodes[storage_->top].kind == ValueKind::kNull;
  if (empty) {
    storage_->top = NewNode(ValueKind::kMapping, 1);
  } else if (const YamlNode top = Node(storage_->top); top.kind() != ValueKind::kMapping) {
    std::string detail = "line " + std::to_string(top.line()) + ": cannot unmarshal " + root_tag_;
    if (top.kind() != ValueKind::kSequence) detail += " `" + ShortExcerpt(top.text()) + "`";
    detail += " into ";
    detail += kMappingTypeName;
    // Put in front so that the stable sort below keeps it ahead of other problems on the same
    // line.
    problems_.insert(problems_.begin(), {top.line(), std::move(detail)});
  }
  if (problems_.empty()) return std::move(storage_);
  // Problems arrive as mappings end, inner ones before the outer, so they are not yet in line
  // order.
  std::stable_sort(problems_.begin(), problems_.end(),
                   [](const Problem& a, const Problem& b) { return a.line < b.line; });
  std::string text = "yaml: unmarshal errors:";
  for (const Problem& problem : problems_) text += "\n  " + problem.text;
  return Error::Failure(std::move(text));
}

}  // namespace

ValueKind YamlNode::kind() const { return storage_->nodes[index_].kind; }
int YamlNode::line() const { return storage_->nodes[index_].line; }
int YamlNode::height() const { return storage_->nodes[index_].height; }

std::string_view YamlNode::text() const {
  const NodeRecord& record = storage_->nodes[index_];
  // For collections "first" and "size" count slots, not bytes, and must not be used to cut a text.
  if (record.kind == ValueKind::kSequence || record.kind == ValueKind::kMapping) return {};
  return std::string_view(storage_->texts).substr(record.first, record.size);
}

// Worked out from kind and text on each call; the record stores no value, which keeps it small.
ScalarValue YamlNode::scalar() const { return ScalarOfKind(kind(), text()); }

size_t YamlNode::size() const {
  const NodeRecord& record = storage_->nodes[index_];
  return record.kind == ValueKind::kMapping ? record.size : 0;
}

YamlNode YamlNode::key(size_t entry) const {
  // No range check: entry must be below size(). Keys and values take turns, so entry 2 has its key
  // at first + 4 and its value at first + 5.
  return YamlNode(storage_, storage_->slots[storage_->nodes[index_].first + 2 * entry]);
}

YamlNode YamlNode::value(size_t entry) const {
  return YamlNode(storage_, storage_->slots[storage_->nodes[index_].first + 2 * entry + 1]);
}

// Linear scan. At most one key can match, as a repeated string key makes the whole parse fail.
std::optional<YamlNode> YamlNode::Find(std::string_view name) const {
  for (size_t entry = 0; entry < size(); ++entry) {
    const YamlNode k = key(entry);
    if (k.kind() == ValueKind::kString && k.text() == name) return value(entry);
  }
  return std::nullopt;
}

// Defined here, where YamlStorage is complete, as unique_ptr needs the full type to delete it.
YamlDocument::YamlDocument(std::unique_ptr<YamlStorage> storage) : storage_(std::move(storage)) {}
YamlDocument::YamlDocument(YamlDocument&&) noexcept = default;
YamlDocument& YamlDocument::operator=(YamlDocument&&) noexcept = default;
YamlDocument::~YamlDocument() = default;

// The handle points into heap storage, so it stays valid when the document is moved, but not once
// that storage is destroyed.
YamlNode YamlDocument::top() const { return YamlNode(storage_.get(), storage_->top); }

Result<YamlDocument> ParseYamlDocument(std::string_view bytes) {
  if (bytes.size() > kMaxYamlBytes) return Error::Failure("yaml: document is larger than 1 GiB");
  std::string converted;
  const Result<std::string_view> text = DocumentAsUtf8(bytes, converted);
  if (!text.ok()) return text.error();
  DocumentBuilder builder(*text);
  Result<std::unique_ptr<YamlStorage>> storage = builder.Build();
  if (!storage.ok()) return storage.error();
  return YamlDocument(std::move(storage).value());
}

}  // namespace kv::config
