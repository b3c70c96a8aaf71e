/*
 * Pins down the scalar rules with tables of text and expected result. The plain table checks only
 * the kind, and a second test checks the integers and booleans read. The tagged table checks
 * success and kind, with separate assertions for the error message, the decoded text and an
 * integer value. The remaining tests cover tags outside the YAML namespace, excerpt cutting and
 * tag shortening.
 */
#include "pkg/config/scalar_kind.h"

#include <gtest/gtest.h>

#include <string>

namespace kv::config {
namespace {

struct PlainCase {
  const char* text;
  ValueKind kind;
};

// The integer rows sit on the boundaries: `9223372036854775807` is the last int, one more gives
// uint64, and `18446744073709551616` is the first float. The same number in hex,
// `0x10000000000000000`, is a string, because only base 10 falls back to float.
TEST(ResolvePlainScalar, FollowsTheKindTable) {
  // Near misses matter as much as matches: `nULL` and `.iNF` stay strings because spellings are
  // compared exactly, and `2001-2-3` does because a bare date needs two-digit parts, though
  // `2001-1-5T02:59:43` is a timestamp.
  const PlainCase cases[] = {
      {"", ValueKind::kNull},
      {"~", ValueKind::kNull},
      {"null", ValueKind::kNull},
      {"Null", ValueKind::kNull},
      {"NULL", ValueKind::kNull},
      {"nULL", ValueKind::kString},
      {"true", ValueKind::kBool},
      {"True", ValueKind::kBool},
      {"FALSE", ValueKind::kBool},
      {"tRUE", ValueKind::kString},
      {"yes", ValueKind::kString},
      {"no", ValueKind::kString},
      {"on", ValueKind::kString},
      {"off", ValueKind::kString},
      {"y", ValueKind::kString},
      {"0", ValueKind::kInt},
      {"-0", ValueKind::kInt},
      {"+12", ValueKind::kInt},
      {"0x1F", ValueKind::kInt},
      {"0X1f", ValueKind::kInt},
      {"0o17", ValueKind::kInt},
      {"017", ValueKind::kInt},
      {"0b101", ValueKind::kInt},
      {"1_000", ValueKind::kInt},
      {"0x_1F", ValueKind::kInt},
      {"_1_", ValueKind::kInt},
      {"08", ValueKind::kString},
      {"0x", ValueKind::kString},
      {"0b2", ValueKind::kString},
      {"+", ValueKind::kString},
      {"_", ValueKind::kString},
      {"1 000", ValueKind::kString},
      {"9223372036854775807", ValueKind::kInt},
      {"-9223372036854775808", ValueKind::kInt},
      {"9223372036854775808", ValueKind::kUint64},
      {"18446744073709551615", ValueKind::kUint64},
      {"0xFFFFFFFFFFFFFFFF", ValueKind::kUint64},
      {"18446744073709551616", ValueKind::kFloat},
      {"-9223372036854775809", ValueKind::kFloat},
      {"0x10000000000000000", ValueKind::kString},
      {"1.5", ValueKind::kFloat},
      {".5", ValueKind::kFloat},
      {"1.", ValueKind::kFloat},
      {"1e3", ValueKind::kFloat},
      {"-1.5E-3", ValueKind::kFloat},
      {"8080.0", ValueKind::kFloat},
      {"1e", ValueKind::kString},
      {".", ValueKind::kString},
      {"1.5.2", ValueKind::kString},
      {"1_0.5", ValueKind::kString},
      {".inf", ValueKind::kFloat},
      {"+.Inf", ValueKind::kFloat},
      {"-.INF", ValueKind::kFloat},
      {".NaN", ValueKind::kFloat},
      {".nan", ValueKind::kFloat},
      {".NAN", ValueKind::kFloat},
      {"+.nan", ValueKind::kString},
      {".iNF", ValueKind::kString},
      {"2001-12-14", ValueKind::kTimestamp},
      {"2001-12-14t21:59:43.10-05:00", ValueKind::kTimestamp},
      {"2001-12-14 21:59:43.10 -5", ValueKind::kTimestamp},
      {"2001-12-15T02:59:43.1Z", ValueKind::kTimestamp},
      {"2001-12-15 2:59:43", ValueKind::kTimestamp},
      {"2001-1-5T02:59:43", ValueKind::kTimestamp},
      {"2000-02-29", ValueKind::kTimestamp},
      {"2001-02-29", ValueKind::kString},
      {"2001-2-3", ValueKind::kString},
      {"2001-13-01", ValueKind::kString},
      {"2001-12-14 25:00:00", ValueKind::kString},
      {"2001-12-14T10:00", ValueKind::kString},
      {"12:30:00", ValueKind::kString},
      {"<<", ValueKind::kString},
      {"hello", ValueKind::kString},
  };
  for (const PlainCase& c : cases) {
    // The quotes keep the empty-text row visible in a failure message.
    EXPECT_EQ(TypeWord(ResolvePlainScalar(c.text).kind), TypeWord(c.kind)) << '"' << c.text << '"';
  }
}

// Comparing values catches a wrong base that a kind check would miss: `010` must give 8, not 10,
// and `0x1F90` is 4096 + 15*256 + 9*16 = 8080.
TEST(ResolvePlainScalar, ReadsIntegerValues) {
  const struct {
    const char* text;
    int64_t value;
  } cases[] = {{"0x1F90", 8080},
               {"8_080", 8080},
               {"010", 8},
               {"-0o10", -8},
               {"0b1111", 15},
               {"+42", 42},
               {"-9223372036854775808", INT64_MIN},
               {"0", 0}};
  for (const auto& c : cases) EXPECT_EQ(ResolvePlainScalar(c.text).integer, c.value) << c.text;
  EXPECT_EQ(ResolvePlainScalar("18446744073709551615").unsigned_integer, UINT64_MAX);
  EXPECT_TRUE(ResolvePlainScalar("True").boolean);
  EXPECT_FALSE(ResolvePlainScalar("false").boolean);
}

// `tag` is the name without the YAML prefix, which the test prepends. `kind` is compared only when
// `ok` is true and has no effect in failing rows.
struct TaggedCase {
  const char* tag;
  const char* text;
  ValueKind kind;
  bool ok;
};

// The tag, not the text, settles the kind: `99999999999999999999` fails as int though untagged it
// is a float, and `1` passes as float though untagged it is an int.
TEST(ResolveTaggedScalar, TagDecidesTheKindOrFails) {
  const std::string y(kYamlTagPrefix);
  const TaggedCase cases[] = {
      {"int", "8080", ValueKind::kInt, true},
      {"int", "0x10", ValueKind::kInt, true},
      {"int", "abc", ValueKind::kInt, false},
      {"int", "1.5", ValueKind::kInt, false},
      {"int", "99999999999999999999", ValueKind::kInt, false},
      {"float", "1", ValueKind::kFloat, true},
      {"float", "-.inf", ValueKind::kFloat, true},
      {"float", "x", ValueKind::kFloat, false},
      {"bool", "True", ValueKind::kBool, true},
      {"bool", "yes", ValueKind::kBool, false},
      {"null", "", ValueKind::kNull, true},
      {"null", "~", ValueKind::kNull, true},
      {"null", "x", ValueKind::kNull, false},
      {"str", "8080", ValueKind::kString, true},
      {"timestamp", "2001-12-14", ValueKind::kTimestamp, true},
      {"timestamp", "yesterday", ValueKind::kTimestamp, false},
      {"binary", "aGVsbG8=", ValueKind::kString, true},
      {"binary", "a", ValueKind::kString, false},
      {"binary", "aGVsbG8=x", ValueKind::kString, false},
      {"seq", "x", ValueKind::kString, false},
  };
  for (const TaggedCase& c : cases) {
    const Result<ScalarValue> value = ResolveTaggedScalar(y + c.tag, c.text);
    // ASSERT rather than EXPECT, because the next step reads the value and a failed result has
    // none.
    ASSERT_EQ(value.ok(), c.ok) << c.tag << " " << c.text;
    if (c.ok) {
      EXPECT_EQ(TypeWord(value->kind), TypeWord(c.kind)) << c.tag << " " << c.text;
    }
  }
  EXPECT_EQ(ResolveTaggedScalar(y + "int", "abc").error().message(), "cannot read `abc` as !!int");
  // The line break and blank inside the base64 text must be skipped by the decoder.
  EXPECT_EQ(ResolveTaggedScalar(y + "binary", "aGVs\n bG8=").value().text, "hello");
  EXPECT_EQ(ResolveTaggedScalar(y + "int", "0x1F90").value().integer, 8080);
}

// Outside the YAML prefix the text is not interpreted, so `8080` stays a string where the plain
// path would make it an int.
TEST(ResolveTaggedScalar, NonSpecificAndApplicationTagsGiveText) {
  for (const char* tag : {"!", "!local", "tag:example.com,2024:thing"}) {
    const Result<ScalarValue> value = ResolveTaggedScalar(tag, "8080");
    ASSERT_TRUE(value.ok()) << tag;
    EXPECT_EQ(value->kind, ValueKind::kString) << tag;
    EXPECT_EQ(value->text, "8080");
  }
}

// Ten characters is the longest text kept whole. The two-byte rows show that characters are
// counted, not bytes: ten of them take 20 bytes and survive, while an added `z` makes eleven and
// cuts the text to seven.
TEST(ShortExcerpt, CutsLongTextsByCharacters) {
  EXPECT_EQ(ShortExcerpt("abcdefghij"), "abcdefghij");
  EXPECT_EQ(ShortExcerpt("abcdefghijk"), "abcdefg...");
  EXPECT_EQ(ShortExcerpt("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"),
            "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");  // ten
  EXPECT_EQ(ShortExcerpt("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9z"),
            "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9...");
}

TEST(ShortTagName, AbbreviatesTheYamlNamespaceOnly) {
  EXPECT_EQ(ShortTagName("tag:yaml.org,2002:seq"), "!!seq");
  EXPECT_EQ(ShortTagName("!local"), "!local");
}

}  // namespace
}  // namespace kv::config
