#include "pkg/profiling/format/profile_builder.h"

#include <time.h>

#include <cinttypes>
#include <cstdio>

namespace kv::profiling {

uint64_t MappingIdFor(const std::vector<Mapping>& mappings, uint64_t address) {
  for (const Mapping& m : mappings) {
    if (address >= m.memory_start && address < m.memory_limit) return m.id;
  }
  return 0;
}

std::string PlaceWithoutName(const Symbol& symbol) {
  if (symbol.module.empty()) return "?";
  const size_t slash = symbol.module.rfind('/');
  const std::string file = slash == std::string::npos ? symbol.module : symbol.module.substr(slash + 1);
  char offset[24];
  std::snprintf(offset, sizeof offset, "+%#" PRIx64, symbol.module_offset);
  return file + offset;
}

size_t CodePrefixLength(const std::vector<Mapping>& mappings, std::span<const uintptr_t> stack) {
  size_t n = 0;
  while (n < stack.size() && MappingIdFor(mappings, stack[n]) != 0) ++n;
  return n;
}

int64_t WallNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

ProfileBuilder::ProfileBuilder(std::vector<ValueType> sample_types, ValueType period_type, int64_t period,
                               const CodeResolver& code)
    : code_(code) {
  profile_.sample_types = std::move(sample_types);
  profile_.period_type = std::move(period_type);
  profile_.period = period;
  profile_.mappings = code_.Mappings();
  profile_.time_nanos = WallNanos();
}

void ProfileBuilder::Add(std::span<const uintptr_t> stack, std::vector<int64_t> values,
                         std::vector<Label> labels) {
  // A heuristic walk can run on past the real stack; an address in no code mapping marks that.
  stack = stack.first(CodePrefixLength(profile_.mappings, stack));
  std::vector<uint64_t> ids;
  ids.reserve(stack.size());
  for (uintptr_t address : stack) ids.push_back(LocationId(address));
  AddSample(std::move(ids), std::move(values), std::move(labels));
}

void ProfileBuilder::AddUnknownStack(const std::string& what, std::vector<int64_t> values,
                                     std::vector<Label> labels) {
  AddSample({UnknownStackLocationId(what)}, std::move(values), std::move(labels));
}

void ProfileBuilder::AddSample(std::vector<uint64_t> ids, std::vector<int64_t> values,
                               std::vector<Label> labels) {
  std::vector<std::tuple<std::string, std::string, int64_t>> label_key;
  for (const Label& l : labels) label_key.emplace_back(l.key, l.str, l.num);
  auto [it, inserted] = samples_.try_emplace({ids, label_key}, profile_.samples.size());
  if (!inserted) {
    std::vector<int64_t>& sum = profile_.samples[it->second].values;
    for (size_t i = 0; i < sum.size() && i < values.size(); ++i) sum[i] += values[i];
    return;
  }
  Sample s;
  s.location_ids = std::move(ids);
  s.values = std::move(values);
  s.values.resize(profile_.sample_types.size());
  s.labels = std::move(labels);
  profile_.samples.push_back(std::move(s));
}

uint64_t ProfileBuilder::FunctionId(const std::string& name, const std::string& system_name,
                                    const std::string& file, int64_t start_line) {
  auto [it, inserted] = functions_.try_emplace({name, system_name, file}, 0);
  if (inserted) {
    Function f;
    f.id = profile_.functions.size() + 1;
    f.name = name;
    f.system_name = system_name;
    f.filename = file;
    f.start_line = start_line;
    profile_.functions.push_back(f);
    it->second = f.id;
  }
  return it->second;
}

uint64_t ProfileBuilder::LocationId(uintptr_t address) {
  auto [it, inserted] = locations_.try_emplace(address, 0);
  if (!inserted) return it->second;
  Location loc;
  loc.id = profile_.locations.size() + 1;
  loc.address = address;
  loc.mapping_id = MappingIdFor(profile_.mappings, address);
  const Symbol symbol = code_.Resolve(address);
  for (const SymbolFrame& frame : symbol.frames) {
    const std::string& name = frame.function.empty() ? symbol.module : frame.function;
    // Readers print the function's file beside the line number, so the line's file wins.
    const std::string& file = frame.file.empty() ? frame.decl_file : frame.file;
    loc.lines.push_back(Line{FunctionId(name, frame.system_name, file, frame.decl_line), frame.line});
  }
  // Readers show a location by its function; one that no symbol covers is named by where it is,
  // a name that does not count as the mapping's own (see SetMappingFlags).
  if (symbol.frames.empty() && loc.mapping_id != 0) {
    Symbol place = symbol;
    if (place.module.empty()) {  // the resolver knew nothing of it: the mapping says where it is
      const Mapping& m = profile_.mappings[loc.mapping_id - 1];
      place.module = m.filename;
      place.module_offset = address - m.memory_start + m.file_offset;
    }
    const uint64_t id = FunctionId(PlaceWithoutName(place), "", "", 0);
    placeholder_functions_.insert(id);
    loc.lines.push_back(Line{id, 0});
  }
  profile_.locations.push_back(std::move(loc));
  it->second = profile_.locations.back().id;
  return it->second;
}

uint64_t ProfileBuilder::UnknownStackLocationId(const std::string& what) {
  auto [it, inserted] = unknown_stack_locations_.try_emplace(what, 0);
  if (!inserted) return it->second;
  Location loc;
  loc.id = profile_.locations.size() + 1;
  // No address, so no mapping either: id 0, as for any address outside the mappings.
  loc.mapping_id = 0;
  loc.lines.push_back(Line{FunctionId(what, "", "", 0), 0});
  profile_.locations.push_back(std::move(loc));
  it->second = profile_.locations.back().id;
  return it->second;
}

// Each mapping says what kind of information its locations carry: names, source files, line
// numbers, inlined frames. A kind counts once any location of the mapping has it, as a reader
// sets these after symbolizing a mapping: an object built without line tables says it has none,
// while a stub no symbol covers does not unsay the names of everything else. A "library+offset"
// name is no symbol's: a mapping whose locations have only those says it has no functions, so
// a reader may still look for names of its own. A mapping no location refers to claims nothing.
void ProfileBuilder::SetMappingFlags() {
  std::map<uint64_t, Mapping*> by_id;
  for (Mapping& m : profile_.mappings) {
    by_id.emplace(m.id, &m);
    m.has_functions = m.has_filenames = m.has_line_numbers = m.has_inline_frames = false;
  }
  for (const Location& l : profile_.locations) {
    auto it = by_id.find(l.mapping_id);
    if (it == by_id.end()) continue;
    Mapping& m = *it->second;
    m.has_inline_frames |= l.lines.size() > 1;
    for (const Line& line : l.lines) {
      const Function& f = profile_.functions[line.function_id - 1];
      m.has_functions |= !f.name.empty() && !placeholder_functions_.contains(f.id);
      m.has_filenames |= !f.filename.empty();
      m.has_line_numbers |= line.line > 0;
    }
  }
}

Profile ProfileBuilder::Build() {
  SetMappingFlags();
  return std::move(profile_);
}

}  // namespace kv::profiling
