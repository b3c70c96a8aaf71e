// SubtractProfile: the difference of two snapshots of one profile.
//
// Locations of the two inputs have separate id spaces, so `before`'s stacks are re-keyed onto
// `after`'s tables by what a location means (address, mapping file, symbolized lines); entries
// `after` lacks are appended with fresh ids.
#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_map>

#include "pkg/profiling/format/profile.h"

namespace kv::profiling {
namespace {

using MappingKey = std::tuple<std::string, std::string, uint64_t, uint64_t, uint64_t>;
using FunctionKey = std::tuple<std::string, std::string, std::string, int64_t>;
using LineKey = std::vector<std::tuple<FunctionKey, int64_t>>;
using LocationKey = std::tuple<uint64_t, std::string, LineKey>;
using SampleKey = std::tuple<std::vector<uint64_t>,
                             std::vector<std::tuple<std::string, std::string, int64_t, std::string>>>;

// One past the highest id in use, not the item count, so gaps in the ids cannot cause a clash: ids
// 1, 2 and 7 give 8. An empty table gives 1, which leaves 0 free to mean "no mapping".
template <typename T>
uint64_t NextId(const std::vector<T>& items) {
  uint64_t max = 0;
  for (const T& item : items) max = std::max(max, item.id);
  return max + 1;
}

// The result points into `items`, so it holds only while that vector is neither resized nor
// destroyed. If an id occurs twice, the first entry wins.
template <typename T>
std::unordered_map<uint64_t, const T*> ById(const std::vector<T>& items) {
  std::unordered_map<uint64_t, const T*> out;
  for (const T& item : items) out.emplace(item.id, &item);
  return out;
}

// Indexes the tables of `into` by meaning, then grows them as locations of the other profile are
// looked up. The profile passed as `into` must outlive the merger.
class Merger {
 public:
  explicit Merger(Profile& into)
      : into_(into),
        next_mapping_id_(NextId(into.mappings)),
        next_function_id_(NextId(into.functions)),
        next_location_id_(NextId(into.locations)) {
    for (const Mapping& m : into_.mappings) mappings_.emplace(KeyOf(m), m.id);
    // These two indexes stay local because they point into vectors that later appends may
    // reallocate; the lasting maps hold ids instead.
    const auto functions = ById(into_.functions);
    for (const Function& f : into_.functions) functions_.emplace(KeyOf(f), f.id);
    const auto mapping_by_id = ById(into_.mappings);
    for (const Location& loc : into_.locations) {
      locations_.emplace(KeyOf(loc, mapping_by_id, functions), loc.id);
    }
  }

  // The id in `into` of the location `loc` of `from`, adding it (and what it refers to) if new.
  uint64_t LocationId(const Profile& from, const Location& loc) {
    // `from` is indexed on the first call only, so every later call must pass the same profile
    // with its tables unchanged.
    if (!from_ready_) Prepare(from);
    LocationKey key = KeyOf(loc, from_mappings_, from_functions_);
    if (auto it = locations_.find(key); it != locations_.end()) return it->second;
    Location copy = loc;
    copy.id = next_location_id_++;
    auto mapping = from_mappings_.find(loc.mapping_id);
    copy.mapping_id = mapping == from_mappings_.end() ? 0 : MappingId(*mapping->second);
    // Lines whose function does not resolve are dropped here, so the at() below cannot throw. The
    // key was taken before this, from the location as it stands in `from`.
    std::erase_if(copy.lines, [&](const Line& line) { return !from_functions_.contains(line.function_id); });
    for (Line& line : copy.lines) line.function_id = FunctionId(*from_functions_.at(line.function_id));
    into_.locations.push_back(copy);
    // Recorded under its key, so another location of `from` with the same meaning gets this id
    // rather than a second copy.
    locations_.emplace(std::move(key), copy.id);
    return copy.id;
  }

 private:
  static MappingKey KeyOf(const Mapping& m) {
    return {m.filename, m.build_id, m.memory_start, m.memory_limit, m.file_offset};
  }
  static FunctionKey KeyOf(const Function& f) { return {f.name, f.system_name, f.filename, f.start_line}; }
  // Only the mapping's filename enters the key, not its address range or build id. An unresolved
  // mapping counts as an empty filename, an unresolved function as an empty FunctionKey.
  static LocationKey KeyOf(const Location& loc, const std::unordered_map<uint64_t, const Mapping*>& mappings,
                           const std::unordered_map<uint64_t, const Function*>& functions) {
    std::string file;
    if (auto it = mappings.find(loc.mapping_id); it != mappings.end()) file = it->second->filename;
    LineKey lines;
    for (const Line& line : loc.lines) {
      auto it = functions.find(line.function_id);
      lines.emplace_back(it == functions.end() ? FunctionKey{} : KeyOf(*it->second), line.line);
    }
    return {loc.address, file, lines};
  }

  void Prepare(const Profile& from) {
    from_mappings_ = ById(from.mappings);
    from_functions_ = ById(from.functions);
    from_ready_ = true;
  }

  uint64_t MappingId(const Mapping& m) { return Adopt(m, mappings_, into_.mappings, next_mapping_id_); }
  uint64_t FunctionId(const Function& f) { return Adopt(f, functions_, into_.functions, next_function_id_); }

  // The id in `into` of the entry that means what `item` means, appending a copy with the next
  // free id when there is none.
  template <typename T, typename Key>
  static uint64_t Adopt(const T& item, std::map<Key, uint64_t>& known, std::vector<T>& into,
                        uint64_t& next_id) {
    // The 0 is a placeholder, replaced below once the copy has its id.
    auto [it, inserted] = known.try_emplace(KeyOf(item), 0);
    if (inserted) {
      T copy = item;
      copy.id = next_id++;
      into.push_back(copy);
      it->second = copy.id;
    }
    return it->second;
  }

  Profile& into_;
  uint64_t next_mapping_id_;
  uint64_t next_function_id_;
  uint64_t next_location_id_;
  std::map<MappingKey, uint64_t> mappings_;
  std::map<FunctionKey, uint64_t> functions_;
  std::map<LocationKey, uint64_t> locations_;
  bool from_ready_ = false;
  std::unordered_map<uint64_t, const Mapping*> from_mappings_;
  std::unordered_map<uint64_t, const Function*> from_functions_;
};

// Stack order counts, but labels are sorted, so two samples that list the same labels in a
// different order are equal.
SampleKey KeyOf(const Sample& s) {
  SampleKey key;
  std::get<0>(key) = s.location_ids;
  for (const Label& l : s.labels) std::get<1>(key).emplace_back(l.key, l.str, l.num, l.num_unit);
  std::sort(std::get<1>(key).begin(), std::get<1>(key).end());
  return key;
}

bool AllZero(const std::vector<int64_t>& values) {
  for (int64_t v : values) {
    if (v != 0) return false;
  }
  return true;
}

}  // namespace

Result<Profile> SubtractProfile(const Profile& after, const Profile& before) {
  if (after.sample_types != before.sample_types) {
    return Error::Failure("profiles have different sample types");
  }
  // Checked up front because `add` indexes both value vectors by the same i and relies on equal
  // lengths.
  for (const Profile* p : {&after, &before}) {
    for (const Sample& s : p->samples) {
      if (s.values.size() != p->sample_types.size()) {
        return Error::Failure("sample has a value count unlike the sample types");
      }
    }
  }
  // Starting from a copy keeps after's location ids valid in `out`, along with its period and
  // comments. The samples are cleared and added again so that equal ones fold together.
  Profile out = after;
  out.samples.clear();
  std::map<SampleKey, size_t> index;
  // Values are scaled first, then summed into the sample with the same key: 10 in `after` and 4 in
  // `before` give 10 + (-4) = 6.
  auto add = [&](Sample s, int64_t sign) {
    for (int64_t& v : s.values) v *= sign;
    auto [it, inserted] = index.try_emplace(KeyOf(s), out.samples.size());
    if (inserted) {
      out.samples.push_back(std::move(s));
      return;
    }
    std::vector<int64_t>& sum = out.samples[it->second].values;
    for (size_t i = 0; i < sum.size(); ++i) sum[i] += s.values[i];
  };
  for (const Sample& s : after.samples) add(s, 1);
  Merger merger(out);
  const auto before_locations = ById(before.locations);
  for (const Sample& s : before.samples) {
    Sample mapped = s;
    for (uint64_t& id : mapped.location_ids) {
      auto it = before_locations.find(id);
      if (it == before_locations.end()) return Error::Failure("sample refers to an unknown location");
      id = merger.LocationId(before, *it->second);
    }
    // A stack found only in `before` stays in the result with negative values.
    add(std::move(mapped), -1);
  }
  // This has to wait until both profiles are in. A sample goes only if all its values are zero:
  // {0, 5} stays. Locations it referred to remain in the tables.
  std::erase_if(out.samples, [](const Sample& s) { return AllZero(s.values); });
  out.time_nanos = after.time_nanos;
  out.duration_nanos = after.time_nanos - before.time_nanos;
  return out;
}

}  // namespace kv::profiling
