#include "pkg/config/yaml_document.h"

#include <gtest/gtest.h>

#include <string>

namespace kv::config {
namespace {

// The kind of the value of key v in `document`.
std::string KindOfV(const std::string& document) {
  const Result<YamlDocument> parsed = ParseYamlDocument(document);
  if (!parsed.ok()) return "error: " + std::string(parsed.error().message());
  const YamlNode* v = parsed->top().Find("v");
  return v == nullptr ? "missing" : std::string(TypeWord(v->kind));
}

std::string ErrorOf(const std::string& document) {
  const Result<YamlDocument> parsed = ParseYamlDocument(document);
  return parsed.ok() ? "ok" : std::string(parsed.error().message());
}

TEST(YamlDocument, StyleAndTagDecideTheKind) {
  const struct {
    const char* document;
    const char* kind;
  } cases[] = {
      {"v: 8080", "int"},
      {"v: '8080'", "string"},
      {"v: \"true\"", "string"},
      {"v: |\n  8080\n", "string"},
      {"v: >\n  8080\n", "string"},
      {"v: ! 8080", "string"},
      {"v: !!float 1", "float64"},
      {"v: !!int '0x10'", "int"},
      {"v: !!null ''", "<nil>"},
      {"v: !local 1", "string"},
      {"v: [1]", "sequence"},
      {"v: {a: 1}", "mapping"},
      {"v: !!seq [1]", "sequence"},
      {"v: !!map {}", "mapping"},
      {"v: !!timestamp 2001-12-14", "timestamp"},
      {"v:", "<nil>"},
      {"v: 2001-12-14 21:59:43.10 -5", "timestamp"},
      {"v: !!binary aGVsbG8=", "string"},
  };
  for (const auto& c : cases) EXPECT_EQ(KindOfV(c.document), c.kind) << c.document;
}

TEST(YamlDocument, ReportsSyntaxErrorsWithTheirLine) {
  EXPECT_EQ(ErrorOf("a: b\n  c: d\n"), "yaml: line 2: mapping values are not allowed in this context");
  EXPECT_EQ(ErrorOf("a: 'open\n"), "yaml: line 2: found unexpected end of stream");
  EXPECT_EQ(ErrorOf("a: 1\nb: \xff\n"), "yaml: line 2: invalid leading UTF-8 octet");
  EXPECT_EQ(ErrorOf("a: *nowhere\n"), "yaml: line 1: unknown anchor 'nowhere' referenced");
  EXPECT_EQ(ErrorOf("a: &x [*x]\n"), "yaml: line 1: unknown anchor 'x' referenced");
  EXPECT_EQ(ErrorOf("\nport: !!int 80x\n"), "yaml: line 2: cannot read `80x` as !!int");
  EXPECT_EQ(ErrorOf("a: !!str [1]\n"), "yaml: line 1: cannot read a sequence as !!str");
  EXPECT_EQ(ErrorOf("a: !!seq {}\n"), "yaml: line 1: cannot read a mapping as !!seq");
}

TEST(YamlDocument, MergeKeyNeedsMappings) {
  EXPECT_EQ(ErrorOf("<<: 1\n"), "yaml: line 1: a merge key needs a mapping or a sequence of mappings");
  EXPECT_EQ(ErrorOf("a: &a {x: 1}\n<<: [*a, 2]\n"),
            "yaml: line 2: a merge key needs a mapping or a sequence of mappings");
  const Result<YamlDocument> tagged = ParseYamlDocument("!!merge <<: {port: 1}\n");
  ASSERT_TRUE(tagged.ok()) << tagged.error().message();
  ASSERT_NE(tagged->top().Find("port"), nullptr);
  EXPECT_EQ(tagged->top().Find("<<"), nullptr);
  const Result<YamlDocument> quoted = ParseYamlDocument("'<<': {port: 1}\n");
  ASSERT_TRUE(quoted.ok());
  EXPECT_NE(quoted->top().Find("<<"), nullptr);  // a quoted << is an ordinary key
  EXPECT_EQ(quoted->top().Find("port"), nullptr);
}

TEST(YamlDocument, RepeatedKeysCompareByKindAndValue) {
  EXPECT_EQ(ErrorOf("1: a\n0x1: b\n"),
            "yaml: unmarshal errors:\n  line 2: mapping key \"0x1\" already defined at line 1");
  EXPECT_EQ(ErrorOf("a: 1\n'a': 2\n"),
            "yaml: unmarshal errors:\n  line 2: mapping key \"a\" already defined at line 1");
  EXPECT_EQ(ErrorOf("1: a\n'1': b\n"), "ok");
  EXPECT_EQ(ErrorOf("x: &m {a: 1, a: 2}\ny: *m\n"),  // one mapping, reported once
            "yaml: unmarshal errors:\n  line 1: mapping key \"a\" already defined at line 1");
  EXPECT_EQ(ErrorOf("- {a: 1}\n- {b: 1,\n   b: 2}\n"),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into mapping\n"
            "  line 3: mapping key \"b\" already defined at line 2");
  EXPECT_EQ(ErrorOf("k: 1\nk: 2\n<<: {k: 3}\n"),
            "yaml: unmarshal errors:\n  line 2: mapping key \"k\" already defined at line 1");
  EXPECT_EQ(ErrorOf("<<: {k: 3}\nk: 1\n"), "ok");  // a merged key is not a repeated key
}

TEST(YamlDocument, TopNodeMustBeAMapping) {
  EXPECT_EQ(ErrorOf("--- !!float 1.5\n"),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `1.5` into mapping");
  EXPECT_EQ(ErrorOf("true\n"),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!bool `true` into mapping");
  EXPECT_EQ(ErrorOf("\"\"\n"), "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `` into mapping");
  EXPECT_EQ(ErrorOf("[]\n"), "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into mapping");
  for (const char* empty : {"", "# only a comment\n", "~\n", "null\n", "--- \n...\n", "!!null ''\n"}) {
    const Result<YamlDocument> parsed = ParseYamlDocument(empty);
    ASSERT_TRUE(parsed.ok()) << empty;
    EXPECT_EQ(parsed->top().kind, ValueKind::kMapping);
    EXPECT_TRUE(parsed->top().entries.empty());
  }
}

TEST(YamlDocument, OnlyTheFirstDocumentIsRead) {
  const Result<YamlDocument> parsed = ParseYamlDocument("a: 1\n---\na: [\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->top().Find("a")->scalar.integer, 1);
  EXPECT_EQ(ErrorOf("a: 1\n...\n--- {\n"), "ok");
}

TEST(YamlDocument, AliasesShareNodesSoNestedAliasesCostNothing) {
  // The classic exponential alias document: nine levels of nine aliases each.
  std::string document = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  char previous = 'a';
  for (char level = 'b'; level <= 'i'; ++level) {
    document += std::string(1, level) + ": &" + level + " [";
    for (int i = 0; i < 9; ++i) document += std::string(i ? ", *" : "*") + previous;
    document += "]\n";
    previous = level;
  }
  const Result<YamlDocument> parsed = ParseYamlDocument(document);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  const YamlNode* top_level = parsed->top().Find("i");
  ASSERT_NE(top_level, nullptr);
  EXPECT_EQ(top_level->items.size(), 9u);
  EXPECT_EQ(top_level->items[0].get(), top_level->items[8].get());
}

TEST(YamlDocument, MergeExpansionIsBounded) {
  std::string document = "base: &b {";
  for (int i = 0; i < 1000; ++i) document += (i ? ", k" : "k") + std::to_string(i) + ": 1";
  document += "}\n";
  for (int i = 0; i < 1001; ++i) document += "m" + std::to_string(i) + ": {<<: *b}\n";
  EXPECT_EQ(ErrorOf(document).substr(0, 24), "yaml: line 1002: too muc");
  EXPECT_NE(ErrorOf(document).find("more than 1000000 merged entries"), std::string::npos);
}

TEST(YamlDocument, NestingDepthIsBoundedAlsoThroughAliases) {
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  EXPECT_EQ(ErrorOf("a: " + deep + "\n"), "yaml: line 1: document nests deeper than 1000 levels");
  const std::string half = std::string(600, '[') + std::string(600, ']');
  const std::string through_alias =
      "a: &a " + half + "\nb: " + std::string(600, '[') + "*a" + std::string(600, ']') + "\n";
  EXPECT_EQ(ErrorOf(through_alias).substr(0, 49), "yaml: line 2: document nests deeper than 1000 lev");
  EXPECT_EQ(ErrorOf("a: " + half + "\n"), "ok");
}

TEST(YamlDocument, KeysThatAreNotStringsNeverMatchAName) {
  const Result<YamlDocument> parsed = ParseYamlDocument("1: a\ntrue: b\n~: c\n[x]: d\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  for (const char* name : {"1", "true", "~", "", "[x]"}) EXPECT_EQ(parsed->top().Find(name), nullptr) << name;
}

}  // namespace
}  // namespace kv::config
