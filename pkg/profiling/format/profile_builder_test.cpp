#include "pkg/profiling/format/profile_builder.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

namespace kv::profiling {
namespace {

// Code made up for the test: four mappings, and what is known of each address in them.
class FixtureCode final : public CodeResolver {
 public:
  std::vector<Mapping> Mappings() const override {
    std::vector<Mapping> out;
    for (uint64_t i = 1; i <= 4; ++i) {
      Mapping m;
      m.id = i;
      m.memory_start = i << 12;
      m.memory_limit = (i + 1) << 12;
      m.filename = "object-" + std::to_string(i);
      // What an object is said to offer beforehand counts for nothing.
      m.has_functions = m.has_filenames = m.has_line_numbers = m.has_inline_frames = true;
      out.push_back(m);
    }
    return out;
  }
  Symbol Resolve(uint64_t address) const override {
    auto it = symbols_.find(address);
    Symbol out = it == symbols_.end() ? Symbol{} : it->second;
    out.module = "/lib/object-" + std::to_string(address >> 12);
    out.module_offset = address & 0xfff;
    return out;
  }

  std::map<uint64_t, Symbol> symbols_;
};

SymbolFrame Frame(std::string name, std::string file, int64_t line) {
  SymbolFrame f;
  f.function = std::move(name);
  f.file = std::move(file);
  f.line = line;
  return f;
}

TEST(ProfileBuilder, EachMappingSaysWhatItsLocationsReallyGive) {
  FixtureCode code;
  // Mapping 1: an inlined frame and its caller, with files and lines.
  code.symbols_[0x1100].frames = {Frame("inlined", "a.h", 3), Frame("outer", "a.cc", 9)};
  code.symbols_[0x1200].frames = {Frame("outer", "a.cc", 12)};
  // Mapping 2: names from a symbol table only.
  code.symbols_[0x2100].frames = {Frame("exported", "", 0)};
  // Mapping 3: one address named with a file but no line, one in no symbol's extent (a stub).
  code.symbols_[0x3100].frames = {Frame("named", "c.cc", 0)};
  // Mapping 4: only an address no symbol covers.
  const uintptr_t stack[] = {0x1100, 0x1200, 0x2100, 0x3100, 0x3200, 0x4100};
  ProfileBuilder builder({{"samples", "count"}}, {"samples", "count"}, 1, code);
  builder.Add(stack, {1});
  const Profile p = builder.Build();
  ASSERT_EQ(p.mappings.size(), 4u);
  const struct {
    bool functions, filenames, line_numbers, inline_frames;
  } want[] = {{true, true, true, true},
              {true, false, false, false},
              {true, true, false, false},
              {false, false, false, false}};
  for (size_t i = 0; i < 4; ++i) {
    const Mapping& m = p.mappings[i];
    EXPECT_EQ(m.has_functions, want[i].functions) << m.filename;
    EXPECT_EQ(m.has_filenames, want[i].filenames) << m.filename;
    EXPECT_EQ(m.has_line_numbers, want[i].line_numbers) << m.filename;
    EXPECT_EQ(m.has_inline_frames, want[i].inline_frames) << m.filename;
  }
  // An unnamed address keeps its location, address and mapping, and is named by where it is.
  std::map<uint64_t, std::string> unnamed;
  for (const Location& l : p.locations) {
    if (l.address != 0x3200 && l.address != 0x4100) continue;
    ASSERT_EQ(l.lines.size(), 1u);
    EXPECT_EQ(l.mapping_id, l.address >> 12);
    unnamed[l.address] = p.functions[l.lines[0].function_id - 1].name;
  }
  EXPECT_EQ(unnamed,
            (std::map<uint64_t, std::string>{{0x3200, "object-3+0x200"}, {0x4100, "object-4+0x100"}}));
}

}  // namespace
}  // namespace kv::profiling
