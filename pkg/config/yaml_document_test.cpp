/*
 * Pins down what ParseYamlDocument returns for literal and generated documents, both the tree it
 * builds and the exact text of its errors. Most checks first flatten the result into one string,
 * either a kind word, an error message or a rendering of the whole tree, so that success and
 * failure can be compared by plain equality in tables. Other tests look into the tree through node
 * handles, which point into the parsed document and so need it to stay in scope while they are
 * used. The tests share no state, since each parses its own documents and can run alone or in any
 * order.
 */
#include "pkg/config/yaml_document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pkg/base/utf8.h"

namespace kv::config {
namespace {

// The kind of the value of key v in `document`.
std::string KindOfV(const std::string& document) {
  // A parse failure comes back as "error: " plus the message, which equals no kind word, so a
  // table row that fails to parse shows the reason in its mismatch.
  const Result<YamlDocument> parsed = ParseYamlDocument(document);
  if (!parsed.ok()) return "error: " + std::string(parsed.error().message());
  // The handle in v is valid only while parsed lives, so the word is copied into a string before
  // the function returns.
  const std::optional<YamlNode> v = parsed->top().Find("v");
  return v ? std::string(TypeWord(v->kind())) : "missing";
}

// Success is folded into the word "ok", so one equality check covers both outcomes. The parameter
// is a std::string rather than a C string so that documents can carry NUL bytes.
std::string ErrorOf(const std::string& document) {
  const Result<YamlDocument> parsed = ParseYamlDocument(document);
  return parsed.ok() ? "ok" : std::string(parsed.error().message());
}

// Quotes and block styles make 8080 a string, and so does the bare "!" tag, while an explicit
// !!int or !!null tag overrules the quotes: !!int '0x10' is an int. A tag that is not a standard
// one, such as !local, leaves a string even where the plain text 1 would read as an int.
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
  EXPECT_EQ(ErrorOf("a: b\n  c: d\n"), "yaml: line 1: invalid multiline plain key");
  EXPECT_EQ(ErrorOf("a: 'open\n"), "yaml: line 1: single-quoted scalar without closing quote");
  EXPECT_EQ(ErrorOf("\n\nport: [\n"), "yaml: line 4: flow sequence without a closing bracket");
  EXPECT_EQ(ErrorOf("a: *nowhere\n"), "yaml: line 1: unknown anchor 'nowhere' referenced");
  EXPECT_EQ(ErrorOf("a: &x [*x]\n"), "yaml: line 1: unknown anchor 'x' referenced");
  EXPECT_EQ(ErrorOf("\nport: !!int 80x\n"), "yaml: line 2: cannot read `80x` as !!int");
  EXPECT_EQ(ErrorOf("a: !!str [1]\n"), "yaml: line 1: cannot read a sequence as !!str");
  EXPECT_EQ(ErrorOf("a: !!seq {}\n"), "yaml: line 1: cannot read a mapping as !!seq");
}

TEST(YamlDocument, MalformedUtf8InTheDocumentIsAnErrorWhereverItSits) {
  // The parser underneath would stop silently at some of these bytes and read less than written.
  EXPECT_EQ(ErrorOf("a: 1\nb: \xff\nc: 2\n"), "yaml: line 2: invalid UTF-8 byte \\xff");
  EXPECT_EQ(ErrorOf("\xc0\xaf: 1\n"), "yaml: line 1: invalid UTF-8 byte \\xc0");          // overlong "/"
  EXPECT_EQ(ErrorOf("a: \"\xed\xa0\x80\"\n"), "yaml: line 1: invalid UTF-8 byte \\xed");  // a surrogate
  // A comment is part of the document too, so a bad byte there is refused although it could not
  // change any value.
  EXPECT_EQ(ErrorOf("a: 1\n# note \xfe\n"), "yaml: line 2: invalid UTF-8 byte \\xfe");
  // The counterpart that must load: c3 a9 is a well-formed two-byte sequence, so bytes above 0x7F
  // are not refused as such.
  EXPECT_EQ(ErrorOf("a: caf\xc3\xa9\n"), "ok");
}

TEST(YamlDocument, ANulByteIsRefusedNeverHandedToTheParser) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the NUL. Without it the literal would be cut at the NUL,
  // leaving "a: b", which loads, and the check would test nothing.
  EXPECT_EQ(ErrorOf("a: b\0c\n"s), "yaml: line 1: invalid byte \\x00");
  EXPECT_EQ(ErrorOf("a: 1\nb: \t\0\n"s), "yaml: line 2: invalid byte \\x00");
  // Here the NUL follows the "..." line that ends the first document, so it lies outside what is
  // read and does no harm.
  EXPECT_EQ(ErrorOf("a: 1\n...\n\0\n"s), "ok");
}

// The parser underneath faults on these (found by the fuzzer and by review: behind a byte order
// mark, NEL, LS or PS line breaks and a YAML 1.1 directive too); read in a child process, each
// ends with the parser's own message. Documents that only hold a "?" and a tab load.
TEST(YamlDocument, DocumentsThatFaultTheParserEndWithItsMessage) {
  using namespace std::string_literals;
  const std::string tab_in_key = "yaml: line 1: cannot use tab for indentation of block entry";
  EXPECT_EQ(ErrorOf("? x:\t:"), tab_in_key);
  // The three bytes in front are the UTF-8 byte order mark; they must change neither the message
  // nor the line number.
  EXPECT_EQ(ErrorOf("\xef\xbb\xbf? x:\t:"), tab_in_key);
  EXPECT_EQ(ErrorOf("a:\n  ? x :\t:\n"), "yaml: line 2: cannot use tab for indentation of block entry");
  // The NUL sits on the third line, after `: x` and `? `, and its own error is reported instead of
  // the tab message.
  EXPECT_EQ(ErrorOf(": x\n? \n  dd : \t\0\n"s), "yaml: line 3: invalid byte \\x00");
  // These are NEL, LS and PS in UTF-8. Only the start of the message is compared, so the test
  // fixes that an ordinary line error comes back but not which line or wording.
  for (const char* line_break : {"\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"}) {
    const std::string document = "%YAML 1.1\n---\na: 1" + std::string(line_break) + "? x:\t:";
    EXPECT_THAT(ErrorOf(document), ::testing::StartsWith("yaml: line ")) << document;
  }
  // From here on the documents hold a "?", a tab or both in harmless places, such as a comment, a
  // plain value or a quoted string, and must load as usual.
  EXPECT_EQ(ErrorOf("? x\n: y\n"), "ok");
  EXPECT_EQ(ErrorOf("a:\tb\nc: why?\n"), "ok");
  EXPECT_EQ(ErrorOf("# listen where ? loopback\nport:\t9090\n"), "ok");
  EXPECT_EQ(ErrorOf("a: \"? \"\nb:\t1\n"), "ok");
}

// The same document in UTF-16 and UTF-32, either byte order, with a byte order mark or (UTF-16,
// and UTF-32 too) told by the NULs of its first ASCII character, loads as in UTF-8; errors keep
// their line numbers.
std::string Encoded(std::string_view utf8, int width, bool big_endian, bool bom) {
  // The mark goes in as the first code point, so it is encoded like the rest: in two-byte units it
  // becomes ff fe for little endian and fe ff for big endian.
  std::u32string points = bom ? U"\uFEFF" : U"";
  for (size_t at = 0; at < utf8.size();) {
    const DecodedCodePoint decoded = DecodeUtf8(utf8.substr(at));
    points += decoded.code_point;
    // The loop moves on by the decoded length, so it needs well-formed UTF-8 from its callers.
    at += decoded.length;
  }
  std::string out;
  auto put = [&](uint32_t unit) {
    for (int i = 0; i < width; ++i) {
      // Big endian writes the highest byte first: with width 4 the shifts run 24, 16, 8, 0, and
      // little endian runs them the other way.
      const int shift = big_endian ? 8 * (width - 1 - i) : 8 * i;
      out += static_cast<char>((unit >> shift) & 0xFF);
    }
  };
  for (const char32_t c : points) {
    // Points past U+FFFF need a surrogate pair in UTF-16. For U+1F426 the offset is 0xF426; its
    // upper bits give 0xD800 + 0x3D = 0xD83D and its low ten bits give 0xDC00 + 0x26 = 0xDC26.
    // With width 4 the point is written whole.
    if (width == 2 && c >= 0x10000) {
      put(0xD800 + ((c - 0x10000) >> 10));
      put(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      put(c);
    }
  }
  return out;
}

TEST(YamlDocument, Utf16AndUtf32DocumentsLoadAsInUtf8) {
  // The text holds one character that fits a single UTF-16 unit and one that needs a pair, so both
  // branches of the encoder and of the reader are used.
  const std::string good =
      "port: 9090\nlog:\n  level: d\xc3\xa9"
      "bug \xf0\x9f\x90\xa6\n";
  const std::string bad = "port: 9090\nlog:\n  level: [\n";
  const std::string bad_error = ErrorOf(bad);
  // Without this check a bad document that wrongly loaded everywhere would compare "ok" with "ok"
  // and pass.
  ASSERT_NE(bad_error, "ok");
  for (const int width : {2, 4}) {
    for (const bool big : {false, true}) {
      for (const bool bom : {true, false}) {
        const std::string name =
            "width " + std::to_string(width) + (big ? " BE" : " LE") + (bom ? " BOM" : "");
        const Result<YamlDocument> parsed = ParseYamlDocument(Encoded(good, width, big, bom));
        ASSERT_TRUE(parsed.ok()) << name << ": " << parsed.error().message();
        EXPECT_EQ(parsed->top().Find("port")->scalar().integer, 9090) << name;
        EXPECT_EQ(parsed->top().Find("log")->Find("level")->text(),
                  "d\xc3\xa9"
                  "bug \xf0\x9f\x90\xa6")
            << name;
        EXPECT_EQ(ErrorOf(Encoded(bad, width, big, bom)), bad_error) << name;
      }
    }
  }
  // What cannot be decoded is refused with its line: a lone surrogate, a unit cut off at the end.
  EXPECT_EQ(ErrorOf(Encoded("a: 1\n", 2, false, true) + std::string("b\0:\0 \0\x00\xd8", 8)),
            "yaml: line 2: invalid UTF-16 code unit \\ud800");
  EXPECT_EQ(ErrorOf(Encoded("a: 1\n", 4, true, true) + std::string("\0\0", 2)),
            "yaml: line 2: invalid UTF-32 code unit \\U00000000");
  EXPECT_EQ(ErrorOf(std::string("\xff\xfe", 2) + Encoded("a: 1\n", 2, false, false) + "x"),
            "yaml: line 2: invalid UTF-16 code unit \\u0078");
}

// What the rules of YAML 1.2 say about documents that the YAML 1.1 reader used before got wrong.
// Each document shows one rule; the expected text renders the top mapping (key=kind:text, nested
// mappings in braces) or is the error.
std::string Render(const YamlNode& node) {
  // Entries come out in the order the node stores them, so the expected strings also fix where
  // merged entries land. An aliased mapping is written out in full at each place it is used.
  if (node.kind() == ValueKind::kMapping) {
    std::string out = "{";
    for (size_t i = 0; i < node.size(); ++i) {
      const YamlNode key = node.key(i);
      out += i ? ", " : "";
      // A key that is not a string is shown by its kind in parentheses, so an int key 1 cannot be
      // mistaken for a string key "1".
      out += key.kind() == ValueKind::kString ? std::string(key.text())
                                              : "(" + std::string(TypeWord(key.kind())) + ")";
      out += "=" + Render(node.value(i));
    }
    return out + "}";
  }
  // Items cannot be listed, because size() is 0 for everything but a mapping; the bare word is all
  // that can be compared.
  if (node.kind() == ValueKind::kSequence) return "sequence";
  return std::string(TypeWord(node.kind())) + ":" + std::string(node.text());
}

std::string RenderOrError(const std::string& document) {
  const Result<YamlDocument> parsed = ParseYamlDocument(document);
  // The top node of a parsed document is a mapping, so a rendering starts with "{" and cannot be
  // confused with an error message.
  return parsed.ok() ? Render(parsed->top()) : std::string(parsed.error().message());
}

TEST(YamlDocument, FollowsTheYaml12Rules) {
  const struct {
    const char* rule;
    const char* document;
    const char* expected;
  } cases[] = {
      // Valid, and refused before.
      {"a line of only a tab is a blank line", "port: 9090\n\t\nlog.level: debug\n",
       "{port=int:9090, log.level=string:debug}"},
      {"a tab separates after - and :", "v:\n-\t1\n-\t2\nport:\t9090\n", "{v=sequence, port=int:9090}"},
      {"a key may be empty", ": value\nport: 1\n", "{(<nil>)=string:value, port=int:1}"},
      {"an anchor name may hold ':'", "address: &an:chor 127.0.0.1\nother: *an:chor\n",
       "{address=string:127.0.0.1, other=string:127.0.0.1}"},
      {"an anchor name may end in ':'", "v: &a: 1\nw: *a:\n", "{v=int:1, w=int:1}"},
      // Valid, and read wrong before.
      {"the anchor ends at the blank, not at ':'", "address: &an:chor 127.0.0.1\n",
       "{address=string:127.0.0.1}"},
      // Valid either way: the rules that must keep holding.
      {"an explicit flow key may span lines", "v: {? a\n    b : 1}\n", "{v={a b=int:1}}"},
      {"a plain scalar continues on a more indented line", "a: 1\n  b\n", "{a=string:1 b}"},
      {"'#' inside a plain scalar is no comment", "a: 2#c\n", "{a=string:2#c}"},
      // Invalid, and accepted before.
      {"a comment needs a blank before '#' after a quoted scalar", "a: \"x\"#c\n",
       "yaml: line 1: invalid comment without whitespace after double-quoted scalar"},
      {"a comment needs a blank before '#' after a flow collection", "a: [1]#c\n",
       "yaml: line 1: invalid comment after end of flow sequence"},
      {"flow lines are indented past their block parent", "flow: [a,\nb]\n",
       "yaml: line 2: wrongly indented flow sequence"},
      {"a flow mapping's end too", "k: {a: 1\n}\n",
       "yaml: line 2: wrongly indented mapping end in flow mode"},
      // Invalid either way.
      {"a key between two indentations", "a:\n  b: 1\n c: 2\n",
       "yaml: line 3: invalid indentation in mapping"},
      {"an implicit flow key stays on one line", "v: [a\n: 1]\n",
       "yaml: line 2: wrongly indented mapping value in flow mode"},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderOrError(c.document), c.expected) << c.rule;
}

TEST(YamlDocument, MergeKeyNeedsMappings) {
  EXPECT_EQ(ErrorOf("<<: 1\n"), "yaml: line 1: a merge key needs a mapping or a sequence of mappings");
  // One item that is not a mapping fails the whole merge, even though the item before it is good.
  EXPECT_EQ(ErrorOf("a: &a {x: 1}\n<<: [*a, 2]\n"),
            "yaml: line 2: a merge key needs a mapping or a sequence of mappings");
  // Written with its tag, the merge key still merges: port lands in the top mapping and no "<<"
  // entry remains.
  const Result<YamlDocument> tagged = ParseYamlDocument("!!merge <<: {port: 1}\n");
  ASSERT_TRUE(tagged.ok()) << tagged.error().message();
  EXPECT_TRUE(tagged->top().Find("port"));
  EXPECT_FALSE(tagged->top().Find("<<"));
  const Result<YamlDocument> quoted = ParseYamlDocument("'<<': {port: 1}\n");
  ASSERT_TRUE(quoted.ok());
  EXPECT_TRUE(quoted->top().Find("<<"));  // a quoted << is an ordinary key
  EXPECT_FALSE(quoted->top().Find("port"));
}

// Sequences keep no items unless a merge can reach them; what an alias or a merge names must
// survive that all the same.
TEST(YamlDocument, AnchorsAndMergesReachIntoSequences) {
  // In the third case d is explicit and comes first although "<<" is written above it; a is 1 from
  // the first merged mapping, so the later a: 9 is dropped, and c: 3 is added. The last case shows
  // that repeated keys are found even in mappings that the sequence does not keep.
  const struct {
    const char* document;
    const char* expected;
  } cases[] = {
      {"l: [&x 5, 6]\nv: *x\n", "{l=sequence, v=int:5}"},
      {"l:\n- - &y {k: 1}\n  - 2\n- 3\nv: *y\n", "{l=sequence, v={k=int:1}}"},
      {"l:\n- &m {a: 1}\n- {b: 2}\n- x\nm:\n  <<: [*m, {c: 3, a: 9}]\n  d: 4\n",
       "{l=sequence, m={d=int:4, a=int:1, c=int:3}}"},
      {"s: &s [{a: 1}, {b: 2}]\nm:\n  <<: *s\n", "{s=sequence, m={a=int:1, b=int:2}}"},
      {"s: &s [{a: 1}, 2]\nm:\n  <<: *s\n",
       "yaml: line 3: a merge key needs a mapping or a sequence of mappings"},
      {"l: [{a: 1, a: 2}, {b: 1}]\n",
       "yaml: unmarshal errors:\n  line 1: mapping key \"a\" already defined at line 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderOrError(c.document), c.expected) << c.document;
}

TEST(YamlDocument, RepeatedKeysCompareByKindAndValue) {
  // Both keys are the int 1, so they clash despite their different spelling, and the message
  // quotes the second one as it was written.
  EXPECT_EQ(ErrorOf("1: a\n0x1: b\n"),
            "yaml: unmarshal errors:\n  line 2: mapping key \"0x1\" already defined at line 1");
  EXPECT_EQ(ErrorOf("a: 1\n'a': 2\n"),
            "yaml: unmarshal errors:\n  line 2: mapping key \"a\" already defined at line 1");
  // An int and a string with the same text are different keys.
  EXPECT_EQ(ErrorOf("1: a\n'1': b\n"), "ok");
  EXPECT_EQ(ErrorOf("x: &m {a: 1, a: 2}\ny: *m\n"),  // one mapping, reported once
            "yaml: unmarshal errors:\n  line 1: mapping key \"a\" already defined at line 1");
  // Problems are gathered instead of stopping at the first: the wrong top node and the repeated
  // key inside an item share one message.
  EXPECT_EQ(ErrorOf("- {a: 1}\n- {b: 1,\n   b: 2}\n"),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into mapping\n"
            "  line 3: mapping key \"b\" already defined at line 2");
  // Only the explicit pair is reported; the merged k gives way without adding a second detail.
  EXPECT_EQ(ErrorOf("k: 1\nk: 2\n<<: {k: 3}\n"),
            "yaml: unmarshal errors:\n  line 2: mapping key \"k\" already defined at line 1");
  EXPECT_EQ(ErrorOf("<<: {k: 3}\nk: 1\n"), "ok");  // a merged key is not a repeated key
}

TEST(YamlDocument, TopNodeMustBeAMapping) {
  // A scalar top node is reported with its tag and text, a sequence with its tag alone.
  EXPECT_EQ(ErrorOf("--- !!float 1.5\n"),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `1.5` into mapping");
  EXPECT_EQ(ErrorOf("true\n"),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!bool `true` into mapping");
  // A quoted empty scalar is a string and is refused, unlike an empty value tagged !!null, which
  // counts as an empty document.
  EXPECT_EQ(ErrorOf("\"\"\n"), "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `` into mapping");
  EXPECT_EQ(ErrorOf("[]\n"), "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into mapping");
  for (const char* empty : {"", "# only a comment\n", "~\n", "null\n", "--- \n...\n", "!!null ''\n"}) {
    const Result<YamlDocument> parsed = ParseYamlDocument(empty);
    ASSERT_TRUE(parsed.ok()) << empty;
    EXPECT_EQ(parsed->top().kind(), ValueKind::kMapping);
    EXPECT_EQ(parsed->top().size(), 0u);
  }
}

TEST(YamlDocument, OnlyTheFirstDocumentIsRead) {
  // The second document has an unclosed bracket, so the parse succeeds only if reading stops at
  // the "---" line.
  const Result<YamlDocument> parsed = ParseYamlDocument("a: 1\n---\na: [\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->top().Find("a")->scalar().integer, 1);
  EXPECT_EQ(ErrorOf("a: 1\n...\n--- {\n"), "ok");
  // Nothing after the first document counts, however far from the start it sits.
  for (const std::string& padding : {std::string(), std::string(40000, '#')}) {
    EXPECT_EQ(ErrorOf("a: 1\n---\n" + padding + "\nb: \xff\n"), "ok") << padding.size();
    EXPECT_EQ(ErrorOf("a: 1\n...\n" + padding + "\n%BAD \xff\n"), "ok") << padding.size();
  }
  // This "---" opens the first document instead of ending it, so the byte after it is checked.
  EXPECT_EQ(ErrorOf("--- \xff\n"), "yaml: line 1: invalid UTF-8 byte \\xff");
}

TEST(YamlDocument, AliasesShareNodesSoNestedAliasesCostNothing) {
  // The classic exponential alias document: nine levels of nine aliases each.
  std::string document = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  char previous = 'a';
  // Levels b to i each name the level before them nine times. Copying at each alias would give
  // 9^9, or 387,420,489, scalars under i.
  for (char level = 'b'; level <= 'i'; ++level) {
    document += std::string(1, level) + ": &" + level + " [";
    for (int i = 0; i < 9; ++i) document += std::string(i ? ", *" : "*") + previous;
    document += "]\n";
    previous = level;
  }
  const Result<YamlDocument> parsed = ParseYamlDocument(document);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  const std::optional<YamlNode> top_level = parsed->top().Find("i");
  ASSERT_TRUE(top_level);
  EXPECT_EQ(top_level->kind(), ValueKind::kSequence);
  // Nine nested sequences, a to i, and the scalar at the bottom make ten levels; aliases count as
  // if their node stood in place.
  EXPECT_EQ(top_level->height(), 10);
  const Result<YamlDocument> shared = ParseYamlDocument("x: &m {a: 1}\ny: *m\n");
  ASSERT_TRUE(shared.ok());
  // Equality compares the document and the node index, so this proves one shared node and not just
  // equal contents.
  EXPECT_TRUE(*shared->top().Find("x") == *shared->top().Find("y"));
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
  // 600 levels are within the limit of 1000 on their own, but the alias puts 600 below another
  // 600, and the resulting 1200 are refused on the line of the alias.
  const std::string half = std::string(600, '[') + std::string(600, ']');
  const std::string through_alias =
      "a: &a " + half + "\nb: " + std::string(600, '[') + "*a" + std::string(600, ']') + "\n";
  EXPECT_EQ(ErrorOf(through_alias).substr(0, 49), "yaml: line 2: document nests deeper than 1000 lev");
  // The same 600 levels load without the alias, so the failure above comes from counting through
  // it.
  EXPECT_EQ(ErrorOf("a: " + half + "\n"), "ok");
}

TEST(YamlDocument, KeysThatAreNotStringsNeverMatchAName) {
  const Result<YamlDocument> parsed = ParseYamlDocument("1: a\ntrue: b\n~: c\n[x]: d\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  // "1", "true" and "~" are spelled just like keys in the document, so comparing text without
  // first checking the key's kind would find them.
  for (const char* name : {"1", "true", "~", "", "[x]"}) EXPECT_FALSE(parsed->top().Find(name)) << name;
}

}  // namespace
}  // namespace kv::config
