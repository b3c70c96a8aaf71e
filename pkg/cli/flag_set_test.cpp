/*
 * Checks how option values are resolved from defaults, environment, arguments and later
 * assignments, without running an application. Parsed builds a FlagSet from the sample
 * application's full option list, registers a fake environment and then reads the arguments, and
 * the tests query the result. Tables cover the environment fallback, the reading rules and Assign,
 * with exact error texts. Each row gets its own Parsed, since a FlagSet keeps its state between
 * calls.
 */
#include "pkg/cli/flag_set.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/cli/application.h"
#include "pkg/cli/test_application.h"

// Case tables leave trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kv::cli {
namespace {

using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

// The returned function owns the map, so it may outlive the caller's copy. A stored empty string
// is returned as present, which lets a test tell an empty variable from an absent one.
EnvLookup FakeEnv(Env env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// The portfolio's options plus the automatic ones, registered against `env` and read from `args`.
struct Parsed {
  explicit Parsed(const Args& args, const Env& env = {})
      : flags(FullOptionList(testing_app::PortfolioApp())) {
    registered = flags.Register(FakeEnv(env));
    // Arguments are read only after a good registration. If it failed, read keeps its defaults and
    // its error looks ok, so a test has to check registered first.
    if (registered.ok()) read = flags.Read(args);
  }
  FlagSet flags;
  Error registered;
  ReadResult read;
};

TEST(FlagSet, DefaultsWithoutArgumentsOrEnvironment) {
  // An empty argument list and no environment, so the values below come from the option table
  // alone.
  Parsed p({});
  ASSERT_TRUE(p.registered.ok());
  ASSERT_TRUE(p.read.error.ok());
  EXPECT_EQ(p.flags.Text("config"), "");
  EXPECT_EQ(p.flags.Integer("port"), 8080);
  // The same value as above, seen as its kept text; Integer parses that text when asked.
  EXPECT_EQ(p.flags.Text("port"), "8080");
  EXPECT_EQ(p.flags.Text("log.level"), "info");
  EXPECT_EQ(p.flags.Text("address"), "0.0.0.0");
  EXPECT_FALSE(p.flags.Boolean("profile"));
  EXPECT_EQ(p.flags.Text("profile"), "false");
  // Having a default does not count as being set. The aliases "h" and "v" are looked up as well
  // and share the state of their options.
  for (const char* name :
       {"config", "port", "log.level", "address", "profile", "help", "h", "version", "v"}) {
    EXPECT_FALSE(p.flags.WasSet(name)) << name;
  }
}

TEST(FlagSet, ThePortInAllFourSpellings) {
  // One or two dashes, and "=" or a separate argument, must all give the same result.
  for (const Args& args :
       {Args{"-port=9090"}, Args{"--port=9090"}, Args{"-port", "9090"}, Args{"--port", "9090"}}) {
    Parsed p(args);
    ASSERT_TRUE(p.read.error.ok()) << args[0] << ": " << p.read.error.message();
    EXPECT_EQ(p.flags.Integer("port"), 9090) << args[0];
    EXPECT_TRUE(p.flags.WasSet("port")) << args[0];
    // Shows that the separate "9090" was consumed as the value and not left behind as a word.
    EXPECT_TRUE(p.read.positional.empty()) << args[0];
  }
}

// One content of EXPOSE_PORT, the arguments read after it, and the port or the error that should
// follow.
struct EnvCase {
  std::optional<std::string> expose_port;  // nullopt: absent
  Args args;
  std::optional<int64_t> port;  // nullopt: registration fails with `error`
  bool was_set = false;
  std::string error;
};

TEST(FlagSet, ExposePortFallback) {
  const std::string prefix = "could not parse ";
  // 0x1F90 and 0o17620 are both 8080. "08080" fails because a leading 0 means octal, which has no
  // digit 8. An empty variable leaves the default and the option unset, while a single blank is a
  // value and fails. The twenty nines exceed the 64-bit range, hence the different ending. With
  // 9090 in the environment and 7070 typed, the typed port wins.
  const EnvCase cases[] = {
      {std::nullopt, {}, 8080, false, ""},
      {"9090", {}, 9090, true, ""},
      {"9090", {"--port", "7070"}, 7070, true, ""},
      {"", {}, 8080, false, ""},
      {"0x1F90", {}, 8080, true, ""},
      {"0o17620", {}, 8080, true, ""},
      {"08080",
       {},
       std::nullopt,
       false,
       R"(could not parse "08080" as int value from environment variable "EXPOSE_PORT" for flag port: )"
       R"(parsing "08080": invalid syntax)"},
      {"80 80",
       {},
       std::nullopt,
       false,
       R"(could not parse "80 80" as int value from environment variable "EXPOSE_PORT" for flag port: )"
       R"(parsing "80 80": invalid syntax)"},
      {" ",
       {},
       std::nullopt,
       false,
       R"(could not parse " " as int value from environment variable "EXPOSE_PORT" for flag port: )"
       R"(parsing " ": invalid syntax)"},
      {"99999999999999999999",
       {},
       std::nullopt,
       false,
       R"(could not parse "99999999999999999999" as int value from environment variable "EXPOSE_PORT" )"
       R"(for flag port: parsing "99999999999999999999": value out of range)"},
  };
  for (const EnvCase& c : cases) {
    Env env;
    // An absent variable gets no entry at all, so it stays distinct from the row that holds an
    // empty string.
    if (c.expose_port) env["EXPOSE_PORT"] = *c.expose_port;
    Parsed p(c.args, env);
    const std::string label = c.expose_port.value_or("<absent>");
    if (!c.port) {
      ASSERT_FALSE(p.registered.ok()) << label;
      EXPECT_EQ(p.registered.message(), c.error) << label;
      // The arguments were not read after a failed registration, so there is nothing more to
      // compare.
      continue;
    }
    ASSERT_TRUE(p.registered.ok()) << label << ": " << p.registered.message();
    ASSERT_TRUE(p.read.error.ok()) << label;
    EXPECT_EQ(p.flags.Integer("port"), *c.port) << label;
    EXPECT_EQ(p.flags.WasSet("port"), c.was_set) << label;
    // The environment never counts as the command line.
    EXPECT_EQ(p.flags.GivenOnCommandLine("port"), !c.args.empty()) << label;
  }
}

// One argument list with the values, leftover arguments or error it should produce. Rows that
// leave out undefined_name expect none.
struct ReadCase {
  Args args;
  std::string error;                         // "" when reading succeeds
  std::map<std::string, std::string> texts;  // expected Text of these names
  Args positional;
  std::optional<std::string> undefined_name;
};

TEST(FlagSet, ReadingRules) {
  // Rows to keep in mind when changing Read: "--address --port 9090" makes "--port" the address,
  // leaves the port at 8080 and "9090" as a word. "--port 010" is octal and gives 8.
  // "-9223372036854775809" is accepted as a separate value despite its dash, then fails for being
  // one below the 64-bit minimum. "--x --port" reports the unknown name and never gets to the
  // missing argument.
  const ReadCase cases[] = {
      // Option reading stops at "--" (dropped), "-" and the first word (both kept).
      {{"--", "--port", "1"}, "", {{"port", "8080"}}, {"--port", "1"}},
      {{"-", "--port", "1"}, "", {{"port", "8080"}}, {"-", "--port", "1"}},
      {{"serve", "--port", "1"}, "", {{"port", "8080"}}, {"serve", "--port", "1"}},
      {{"--port", "1", "serve", "--port", "2"}, "", {{"port", "1"}}, {"serve", "--port", "2"}},
      {{""}, "", {}, {""}},
      // Inline values: the first "=" after the name's first character splits.
      {{"--address=a=b"}, "", {{"address", "a=b"}}, {}},
      {{"--address="}, "", {{"address", ""}}, {}},
      {{"-log.level=debug"}, "", {{"log.level", "debug"}}, {}},
      // A text option takes the next argument whatever it looks like.
      {{"--address", "--port", "9090"}, "", {{"address", "--port"}, {"port", "8080"}}, {"9090"}},
      {{"--log.level", "-"}, "", {{"log.level", "-"}}, {}},
      {{"--config", "--"}, "", {{"config", "--"}}, {}},
      // Booleans never take the next argument.
      {{"--profile", "false"}, "", {{"profile", "true"}}, {"false"}},
      {{"--profile=false"}, "", {{"profile", "false"}}, {}},
      {{"--profile=T", "--profile=0"}, "", {{"profile", "false"}}, {}},
      {{"--profile=yes"}, R"(invalid boolean value "yes" for -profile: parse error)", {}, {}},
      {{"--profile="}, R"(invalid boolean value "" for -profile: parse error)", {}, {}},
      // Integers.
      {{"--port", "010"}, "", {{"port", "8"}}, {}},
      {{"--port=0x1F90"}, "", {{"port", "8080"}}, {}},
      {{"--port="}, R"(invalid value "" for flag -port: parse error)", {}, {}},
      {{"--port", "80 80"}, R"(invalid value "80 80" for flag -port: parse error)", {}, {}},
      {{"--port", "\t\"8\\"}, R"(invalid value "\t\"8\\" for flag -port: parse error)", {}, {}},
      {{"--profile=\xff"}, R"(invalid boolean value "\xff" for -profile: parse error)", {}, {}},
      {{"--port", "-9223372036854775809"},
       R"(invalid value "-9223372036854775809" for flag -port: value out of range)",
       {},
       {}},
      {{"--port"}, "flag needs an argument: -port", {}, {}},
      {{"--address", "x", "-config"}, "flag needs an argument: -config", {}, {}},
      // The last of repeated values wins.
      {{"--log.level", "debug", "-log.level=trace"}, "", {{"log.level", "trace"}}, {}},
      // Syntax errors name the whole argument; undefined names show one dash.
      {{"---port"}, "bad flag syntax: ---port", {}, {}},
      {{"--=x"}, "bad flag syntax: --=x", {}, {}},
      {{"-=x"}, "bad flag syntax: -=x", {}, {}},
      {{"---"}, "bad flag syntax: ---", {}, {}},
      {{"--prot", "9090"}, "flag provided but not defined: -prot", {}, {}, "prot"},
      {{"--prot=9090"}, "flag provided but not defined: -prot", {}, {}, "prot"},
      {{"-Port=1"}, "flag provided but not defined: -Port", {}, {}, "Port"},
      // Reading stops at the first error.
      {{"--x", "--port"}, "flag provided but not defined: -x", {}, {}, "x"},
  };
  for (const ReadCase& c : cases) {
    Parsed p(c.args);
    const std::string label = testing::PrintToString(c.args);
    EXPECT_EQ(std::string(p.read.error.message()), c.error) << label;
    EXPECT_EQ(p.read.error.ok(), c.error.empty()) << label;
    // Compared for successful rows too, so a name left behind by any other outcome would show up.
    EXPECT_EQ(p.read.undefined_name, c.undefined_name) << label;
    // Values and leftover arguments are not checked after an error, so a failing row promises
    // nothing about options read before it.
    if (!c.error.empty()) continue;
    for (const auto& [name, text] : c.texts) EXPECT_EQ(p.flags.Text(name), text) << label << " " << name;
    EXPECT_EQ(p.read.positional, c.positional) << label;
  }
}

TEST(FlagSet, AliasConflictNamesTheLaterNameFirst) {
  // The third pair gives different values, true and false. The conflict lies in using two
  // spellings, not in what they say.
  for (const Args& args : {Args{"--help", "-h"}, Args{"-h", "--help"}, Args{"-h=true", "-help=false"}}) {
    Parsed p(args);
    ASSERT_TRUE(p.read.error.ok());
    EXPECT_EQ(p.flags.CheckAliases().message(), "Cannot use two forms of the same flag: h help")
        << testing::PrintToString(args);
  }
  // None of these conflicts: one spelling repeated, one spelling alone, and two different options.
  for (const Args& args : {Args{"--help", "--help"}, Args{"-h"}, Args{"-v", "--help"}}) {
    Parsed p(args);
    EXPECT_TRUE(p.flags.CheckAliases().ok()) << testing::PrintToString(args);
  }
}

TEST(FlagSet, AliasesShareOneValue) {
  // Typing the alias must be visible under the long name as well, for the value, the set mark and
  // the command-line mark.
  Parsed p({"-v"});
  EXPECT_TRUE(p.flags.Boolean("version"));
  EXPECT_TRUE(p.flags.Boolean("v"));
  EXPECT_TRUE(p.flags.WasSet("version"));
  EXPECT_TRUE(p.flags.GivenOnCommandLine("version"));
  EXPECT_FALSE(p.flags.GivenOnCommandLine("help"));
}

TEST(FlagValues, LookupsOfUndefinedNamesReportNothing) {
  // The port is set to 1 so that it can also be read as a boolean further down.
  Parsed p({"--port", "1"});
  EXPECT_EQ(p.flags.Text("nope"), "");
  EXPECT_EQ(p.flags.Integer("nope"), 0);
  EXPECT_FALSE(p.flags.Boolean("nope"));
  EXPECT_FALSE(p.flags.WasSet("nope"));
  EXPECT_FALSE(p.flags.WasSet("PORT"));  // names are case-sensitive
  // Reading across kinds follows the value's text.
  EXPECT_EQ(p.flags.Integer("address"), 0);
  EXPECT_TRUE(p.flags.Boolean("port"));  // "1" is a true text
}

// One call of Assign on untouched defaults, with the text and the set mark expected afterwards.
struct AssignCase {
  std::string name;
  std::string text;
  std::string error;  // "" on success
  std::string text_after;
  bool was_set_after;
};

TEST(FlagValues, AssignReadsLikeTheCommandLine) {
  // Failed rows keep the default text and stay unset. 9223372036854775808 is one above the 64-bit
  // maximum. Accepted numbers and booleans are stored in their kept form, so 0x1F90 becomes "8080"
  // and "True" becomes "true", while text keeps its blanks. An empty text is fine for a text
  // option but not for a number. "h" shows that an alias can be assigned.
  const AssignCase cases[] = {
      {"port", "9090", "", "9090", true},
      {"port", "0x1F90", "", "8080", true},
      {"port", "08080", "parse error", "8080", false},
      {"port", "9223372036854775808", "value out of range", "8080", false},
      {"port", "", "parse error", "8080", false},
      {"profile", "True", "", "true", true},
      {"profile", "yes", "parse error", "false", false},
      {"address", " 127.0.0.1 ", "", " 127.0.0.1 ", true},
      {"log.level", "", "", "", true},
      {"h", "1", "", "true", true},
      {"nope", "1", "no such flag -nope", "", false},
      {"", "1", "no such flag -", "", false},
  };
  for (const AssignCase& c : cases) {
    Parsed p({});
    const Error err = p.flags.Assign(c.name, c.text);
    const std::string label = c.name + "=" + c.text;
    EXPECT_EQ(std::string(err.message()), c.error) << label;
    EXPECT_EQ(err.ok(), c.error.empty()) << label;
    EXPECT_EQ(p.flags.Text(c.name), c.text_after) << label;
    EXPECT_EQ(p.flags.WasSet(c.name), c.was_set_after) << label;
    // Assign marks an option as set but not as typed, so it cannot make an option look given on
    // the command line.
    EXPECT_FALSE(p.flags.GivenOnCommandLine(c.name)) << label;
  }
}

// The new text is converted before the state is touched, so a refused value loses neither the
// typed 7070 nor its set mark.
TEST(FlagValues, AssignAfterAFailureKeepsTheEarlierValue) {
  Parsed p({"--port", "7070"});
  EXPECT_FALSE(p.flags.Assign("port", "x").ok());
  EXPECT_EQ(p.flags.Integer("port"), 7070);
  EXPECT_TRUE(p.flags.WasSet("port"));
}

TEST(FlagValues, FrozenValuesRefuseAssign) {
  Parsed p({});
  p.flags.Freeze();
  // "1" would be a good port, so the refusal can come only from the freeze.
  EXPECT_FALSE(p.flags.Assign("port", "1").ok());
  EXPECT_EQ(p.flags.Integer("port"), 8080);
  EXPECT_FALSE(p.flags.WasSet("port"));
  // An unknown name is reported as such even when frozen, which fixes the order of the two checks
  // in Assign.
  EXPECT_EQ(p.flags.Assign("nope", "1").message(), "no such flag -nope");
}

}  // namespace
}  // namespace kv::cli
