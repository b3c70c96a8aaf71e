/*
 * Exercises the pprof encoder and decoder together, then the wire-level writer and reader beneath
 * them. One hand-built sample profile feeds most codec tests: it is encoded, decoded and compared
 * whole, or unzipped so that the raw message can be inspected, cut short or extended. Rejection
 * tests damage a fresh copy of that profile or write small messages by hand, and expect decoding
 * to return an error. The last two tests use the wire classes alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "pkg/profiling/format/gzip.h"
#include "pkg/profiling/format/profile.h"
#include "pkg/profiling/format/proto_wire.h"

namespace kv::profiling {
namespace {

// Ids, references and value counts here agree with each other, so a test can break one of them and
// expect a rejection.
Profile SampleProfile() {
  Profile p;
  p.sample_types = {{"samples", "count"}, {"cpu", "nanoseconds"}};
  p.period_type = {"cpu", "nanoseconds"};
  p.period = 10000000;
  p.time_nanos = 1700000000123456789;
  p.duration_nanos = 2500000000;
  p.mappings = {{1, 0x400000, 0x500000, 0, "/bin/app", "abcdef", true, true, true, true},
                {2, 0x7f0000, 0x7f8000, 0x1000, "/lib/libc.so.6", "", false, false, false}};
  p.functions = {{1, "main", "main", "main.cpp", 10}, {2, "ns::Work(int)", "_ZN2ns4WorkEi", "w.cpp", 3}};
  p.locations = {{1, 1, 0x401234, {{2, 7}, {1, 12}}}, {2, 2, 0x7f1000, {}}, {3, 0, 0x9999, {{1, 0}}}};
  // The last sample has an empty stack and zero values, and must still come back from the codec as
  // a sample.
  p.samples = {{{1, 2}, {5, 50000000}, {}},
               {{3}, {1, 10000000}, {{"thread", "main", 0, ""}, {"bytes", "", -42, "bytes"}}},
               {{}, {0, 0}, {}}};
  // The empty middle comment must keep its place, so that "third" stays at index 2.
  p.comments = {"first", "", "third"};
  p.default_sample_type = "cpu";
  return p;
}

TEST(PprofCodec, RoundTripKeepsEveryField) {
  const Profile p = SampleProfile();
  const std::string bytes = EncodePprof(p);
  ASSERT_TRUE(LooksGzipped(bytes));
  Result<Profile> back = DecodePprof(bytes);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, p);
}

TEST(PprofCodec, EmptyProfileWithSampleTypesIsValid) {
  Profile p;
  p.sample_types = {{"contentions", "count"}, {"delay", "nanoseconds"}};
  Result<Profile> back = DecodePprof(EncodePprof(p));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, p);
}

TEST(PprofCodec, StringTableStartsWithEmptyStringAndHasNoDuplicates) {
  Result<std::string> plain = GzipDecompress(EncodePprof(SampleProfile()), 1 << 20);
  ASSERT_TRUE(plain.ok());
  ProtoReader r(*plain);
  ProtoField f;
  std::vector<std::string> strings;
  while (r.Next(f)) {
    // Field 6 is the message's string table, one field per entry.
    if (f.number == 6) strings.emplace_back(f.bytes);
  }
  // Next returns false at the end and on malformed data alike, so only failed() shows that the
  // whole message was read.
  ASSERT_FALSE(r.failed());
  ASSERT_FALSE(strings.empty());
  // Check the first entry before sorting, which loses the table's order; the sort then puts equal
  // strings side by side for adjacent_find.
  EXPECT_EQ(strings[0], "");
  std::sort(strings.begin(), strings.end());
  EXPECT_EQ(std::adjacent_find(strings.begin(), strings.end()), strings.end());
}

TEST(PprofCodec, AcceptsAPlainMessage) {
  Result<std::string> plain = GzipDecompress(EncodePprof(SampleProfile()), 1 << 20);
  ASSERT_TRUE(plain.ok());
  Result<Profile> back = DecodePprof(*plain);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, SampleProfile());
}

// Each case breaks one rule that readers enforce.
TEST(PprofCodec, RejectsProfilesThatBreakReaderRules) {
  struct Case {
    const char* what;
    void (*mutate)(Profile&);
  };
  const Case cases[] = {
      {"too few values", [](Profile& p) { p.samples[0].values.pop_back(); }},
      {"too many values", [](Profile& p) { p.samples[0].values.push_back(1); }},
      {"zero location id", [](Profile& p) { p.locations[0].id = 0; }},
      {"duplicate location id", [](Profile& p) { p.locations[1].id = 1; }},
      {"unknown location", [](Profile& p) { p.samples[0].location_ids.push_back(77); }},
      {"zero mapping id", [](Profile& p) { p.mappings[0].id = 0; }},
      {"duplicate mapping id", [](Profile& p) { p.mappings[1].id = 1; }},
      {"unknown mapping", [](Profile& p) { p.locations[0].mapping_id = 9; }},
      {"zero function id", [](Profile& p) { p.functions[0].id = 0; }},
      {"duplicate function id", [](Profile& p) { p.functions[1].id = 1; }},
      {"unknown function", [](Profile& p) { p.locations[0].lines[0].function_id = 5; }},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh profile, so earlier mutations don't add up. EncodePprof
    // returns a plain string, which leaves the decoder to report the broken rule.
    Profile p = SampleProfile();
    c.mutate(p);
    EXPECT_FALSE(DecodePprof(EncodePprof(p)).ok()) << c.what;
  }
}

TEST(PprofCodec, RejectsMalformedInput) {
  const std::string good = *GzipDecompress(EncodePprof(SampleProfile()), 1 << 20);
  EXPECT_FALSE(DecodePprof("").ok());
  // The explicit length of 11 is needed because the literal holds a NUL byte, where a plain C
  // string would end.
  EXPECT_FALSE(DecodePprof(std::string("\x1f\x8b\x08\x00garbage", 11)).ok());
  // A truncated message ends inside a field.
  EXPECT_FALSE(DecodePprof(good.substr(0, good.size() - 1)).ok());
  // string_table[0] must be "": a table starting with "x".
  ProtoWriter w;
  w.BytesAlways(6, "x");
  EXPECT_FALSE(DecodePprof(w.data()).ok());
  // A string index beyond the table.
  ProtoWriter bad;
  bad.BytesAlways(6, "");
  ProtoWriter vt;
  // Index 3 is out of range, as the table above has a single entry.
  vt.Varint(1, 3);
  bad.BytesAlways(1, vt.data());
  EXPECT_FALSE(DecodePprof(bad.data()).ok());
}

TEST(PprofCodec, IgnoresUnknownFields) {
  std::string plain = *GzipDecompress(EncodePprof(SampleProfile()), 1 << 20);
  ProtoWriter extra;
  // One varint and one length-delimited field, because a reader skips the two wire types
  // differently. They follow a complete message, so the known fields before them must survive.
  extra.Varint(99, 5);
  extra.Bytes(100, "ignored");
  plain += extra.data();
  Result<Profile> back = DecodePprof(plain);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, SampleProfile());
}

TEST(ProtoWire, VarintsRoundTripAtTheirLimits) {
  // Values sit on either side of varint size steps: 127 fits one byte, 128 needs two, 16383 still
  // fits two, 16384 needs three, and UINT64_MAX takes ten.
  const std::vector<uint64_t> values = {1, 127, 128, 16383, 16384, UINT32_MAX, UINT64_MAX};
  ProtoWriter w;
  w.Packed(1, values);
  for (uint64_t v : values) w.Varint(2, v);
  ProtoReader r(w.data());
  ProtoField f;
  std::vector<uint64_t> packed, single;
  while (r.Next(f)) {
    // AppendRepeated has to take both forms of a repeated field: the packed block in field 1 and
    // the separate varints in field 2.
    ASSERT_TRUE(ProtoReader::AppendRepeated(f, f.number == 1 ? packed : single));
  }
  EXPECT_FALSE(r.failed());
  EXPECT_EQ(packed, values);
  EXPECT_EQ(single, values);
}

TEST(ProtoWire, ReaderStopsAtAnOverlongLength) {
  // Field 1, length-delimited, claims 5 bytes where 2 follow.
  const std::string data("\x0a\x05\x01\x02", 4);
  ProtoReader r(data);
  ProtoField f;
  EXPECT_FALSE(r.Next(f));
  EXPECT_TRUE(r.failed());
}

}  // namespace
}  // namespace kv::profiling
