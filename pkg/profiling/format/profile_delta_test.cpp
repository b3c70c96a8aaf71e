/*
 * Tests profile subtraction on small heap-like profiles built from lists of function names. Make
 * turns names into locations, functions and samples, with an optional shift of the ids, and ByLeaf
 * turns a result back into text keys, so that expectations don't depend on numbering. The tests
 * cover matching by meaning, dropped zeros, labels and the two inputs that must be refused.
 */
#include <gtest/gtest.h>

#include "pkg/profiling/format/profile.h"

namespace kv::profiling {
namespace {

// A heap-like profile whose samples are stacks of function names; each name gets a location at
// an address made from its position, so two profiles built from the same names agree.
Profile Make(int64_t time, std::vector<std::pair<std::vector<std::string>, int64_t>> samples,
             uint64_t id_offset = 0) {
  Profile p;
  p.sample_types = {{"inuse_objects", "count"}, {"inuse_space", "bytes"}};
  p.time_nanos = time;
  p.mappings = {{1 + id_offset, 0x1000, 0x9000, 0, "/bin/app", "id", true, true, true}};
  std::map<std::string, uint64_t> ids;
  for (auto& [stack, value] : samples) {
    Sample s;
    for (const std::string& name : stack) {
      auto [it, inserted] = ids.try_emplace(name, 0);
      if (inserted) {
        // The size already counts the new name, so ids start at 1 plus the offset: with offset 10
        // the first name gets 11.
        it->second = ids.size() + id_offset;
        p.functions.push_back({it->second, name, name, "f.cpp", 1});
        // Only the first character sets the address, 'a' (0x61) giving 0x1061, so a name has the
        // same address whatever order the names come in.
        const uint64_t address = 0x1000 + static_cast<uint64_t>(name[0]);
        p.locations.push_back({it->second, 1 + id_offset, address, {{it->second, 5}}});
      }
      s.location_ids.push_back(it->second);
    }
    s.values = {value, value * 100};
    p.samples.push_back(std::move(s));
  }
  return p;
}

// Keys are whole stacks, leaf first: {"a", "m"} becomes "a;m;". Each location needs at least one
// line, as the first one supplies the name.
std::map<std::string, int64_t> ByLeaf(const Profile& p) {
  std::map<uint64_t, std::string> names;
  for (const Function& f : p.functions) names[f.id] = f.name;
  std::map<uint64_t, std::string> leaf_of;
  for (const Location& l : p.locations) leaf_of[l.id] = names[l.lines[0].function_id];
  std::map<std::string, int64_t> out;
  for (const Sample& s : p.samples) {
    std::string key;
    for (uint64_t id : s.location_ids) key += leaf_of[id] + ";";
    out[key] += s.values[0];
    // Make sets the second value to 100 times the first, so this shows that both columns were
    // subtracted alike.
    EXPECT_EQ(s.values[1], s.values[0] * 100);
  }
  return out;
}

TEST(SubtractProfile, TakesTheDifferenceOfEqualStacksAndDropsZeros) {
  const Profile before = Make(1000, {{{"a", "m"}, 5}, {{"b", "m"}, 2}, {{"c", "m"}, 4}});
  // `after` numbers its tables differently; stacks still match by meaning.
  const Profile after = Make(4000, {{{"c", "m"}, 4}, {{"a", "m"}, 8}, {{"d", "m"}, 3}}, 10);
  Result<Profile> delta = SubtractProfile(after, before);
  ASSERT_TRUE(delta.ok()) << delta.error().message();
  // a: 8 - 5 = 3; b: 0 - 2 = -2; c: 4 - 4 = 0, so it is dropped; d: 3 - 0 = 3. Stack b is missing
  // from `after`, so its location and function are added under id 15, after the 11 to 14 in use.
  const std::map<std::string, int64_t> want = {{"a;m;", 3}, {"b;m;", -2}, {"d;m;", 3}};
  EXPECT_EQ(ByLeaf(*delta), want);
  EXPECT_EQ(delta->time_nanos, 4000);
  EXPECT_EQ(delta->duration_nanos, 3000);
  // The result must itself be a profile a reader accepts.
  Result<Profile> decoded = DecodePprof(EncodePprof(*delta));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
}

TEST(SubtractProfile, OfAProfileFromItselfIsEmpty) {
  const Profile p = Make(50, {{{"a", "m"}, 5}, {{"b"}, 1}});
  Result<Profile> delta = SubtractProfile(p, p);
  ASSERT_TRUE(delta.ok());
  EXPECT_TRUE(delta->samples.empty());
  EXPECT_EQ(delta->duration_nanos, 0);
}

TEST(SubtractProfile, LabelsKeepSamplesApart) {
  Profile before = Make(0, {{{"a"}, 2}});
  Profile after = Make(10, {{{"a"}, 2}});
  after.samples[0].labels = {{"thread", "worker", 0, ""}};
  Result<Profile> delta = SubtractProfile(after, before);
  ASSERT_TRUE(delta.ok());
  // The labelled sample stays at 2 and the unlabelled one becomes -2. Were labels ignored, they
  // would cancel out and leave nothing.
  ASSERT_EQ(delta->samples.size(), 2u);
}

TEST(SubtractProfile, RefusesDifferentSampleTypes) {
  Profile before = Make(0, {{{"a"}, 2}});
  Profile after = Make(10, {{{"a"}, 2}});
  // The type names still match; a different unit alone must be enough to refuse.
  after.sample_types[1].unit = "count";
  EXPECT_FALSE(SubtractProfile(after, before).ok());
}

TEST(SubtractProfile, RefusesASampleWithAMissingLocation) {
  Profile before = Make(0, {{{"a"}, 2}});
  // The only location in this profile has id 1, so 42 refers to nothing.
  before.samples[0].location_ids.push_back(42);
  EXPECT_FALSE(SubtractProfile(Make(10, {{{"a"}, 2}}), before).ok());
}

}  // namespace
}  // namespace kv::profiling
