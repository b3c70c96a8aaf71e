/*
 * Runs a sample application end to end and compares its output, error, exit status and callbacks
 * with exact expectations. Harness installs a hook and an action that record what happened, its
 * Run prepends a program path and fakes the environment, and the tests read the recorded fields
 * afterwards. The help screen tests call the text builders directly, without a run. Together the
 * cases pin an order: registration and reading errors come first, then the help and version
 * options, then the hook, and last the help command or the action.
 */
#include "pkg/cli/application.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/cli/help_screen.h"
#include "pkg/cli/test_application.h"

// Case tables leave trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kv::cli {
namespace {

using Args = std::vector<std::string>;
using testing_app::kDevelopHelpScreen;
using testing_app::kHelpCommandScreen;
using testing_app::kNoVersionHelpScreen;

// Runs the portfolio application and records whether the hook and the action ran and what the
// action saw.
struct Harness {
  // Both callbacks capture this, so a Harness has to stay where it was built: the callbacks in a
  // copy would still write into the original.
  explicit Harness(std::string version = "develop") : app(testing_app::PortfolioApp(std::move(version))) {
    app.before = [this](FlagValues& values) {
      hook_ran = true;
      // Assigning works here because the values are not yet frozen when the hook runs; the action
      // is then expected to see "debug".
      if (hook_assigns) {
        Error e = values.Assign("log.level", "debug");
        if (e) return e;
      }
      return hook_error;
    };
    app.action = [this](FlagValues& values) {
      action_ran = true;
      port = values.Integer("port");
      address = values.Text("address");
      level = values.Text("log.level");
      profile = values.Boolean("profile");
      // The result is kept rather than returned, so the refused assignment can be checked while
      // the run itself still succeeds.
      assign_in_action = values.Assign("port", "1");
      return Error();
    };
  }

  RunOutcome Run(const Args& args, std::map<std::string, std::string> env = {}) {
    // The path differs from the application's name, so the expected "kestrel-vitrine" texts also
    // show that the output does not depend on argv[0].
    Args argv{"/usr/local/bin/some-other-name"};
    for (const std::string& arg : args) argv.push_back(arg);
    // The cli:: prefix is needed because the member Run hides the free function. The lambda owns
    // its copy of env and gives nullopt, not an empty string, for a name that is not in the map.
    return cli::Run(app, argv, [env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  }

  Application app;
  // Set before Run to make the hook fail; the default is ok and lets the run go on.
  Error hook_error;
  bool hook_assigns = false;
  bool hook_ran = false;
  bool action_ran = false;
  int64_t port = 0;
  std::string address, level;
  bool profile = false;
  // Starts out ok, so a check that it failed also proves that the action ran.
  Error assign_in_action;
};

// Whole screens are compared, so a change in spacing, order or line ends fails here. An empty
// version text has a screen of its own.
TEST(HelpScreen, ToTheByteWithAndWithoutVersion) {
  EXPECT_EQ(AppHelpScreen(testing_app::PortfolioApp()), kDevelopHelpScreen);
  EXPECT_EQ(AppHelpScreen(testing_app::PortfolioApp("")), kNoVersionHelpScreen);
  EXPECT_EQ(HelpCommandScreen(testing_app::PortfolioApp()), kHelpCommandScreen);
  EXPECT_EQ(VersionLine(testing_app::PortfolioApp()), "kestrel-vitrine version develop\n");
}

TEST(HelpScreen, ShowsWhateverVersionTextIsBuiltIn) {
  const std::string screen = AppHelpScreen(testing_app::PortfolioApp("1.2.3"));
  // The line breaks are part of the search: the version has to stand alone in its section,
  // indented by three spaces.
  EXPECT_NE(screen.find("\nVERSION:\n   1.2.3\n\n"), std::string::npos);
  EXPECT_EQ(VersionLine(testing_app::PortfolioApp("1.2.3")), "kestrel-vitrine version 1.2.3\n");
}

TEST(HelpScreen, OptionLinePieces) {
  Option text = MakeOption("n", OptionKind::kText, "  padded  ", "");
  text.aliases = {"name"};
  // A one-letter name takes one dash and a longer one two, and the value placeholder is repeated
  // after each name.
  EXPECT_EQ(OptionNamesPart(text), "-n value, --name value");
  EXPECT_EQ(OptionDescription(text), "padded");
  text.default_text = "a\"b";
  // The joined text is trimmed, not the usage by itself: "  padded  " loses its leading blanks but
  // keeps the two trailing ones, and the separator makes them three before the bracket.
  EXPECT_EQ(OptionDescription(text), R"(padded   (default: "a\"b"))");
  text.usage = "";
  EXPECT_EQ(OptionDescription(text), R"((default: "a\"b"))");
  text.show_default = false;
  text.env_vars = {"A", "B"};
  // The environment part keeps its leading space even with nothing in front of it, so it escapes
  // the trimming seen above.
  EXPECT_EQ(OptionDescription(text), " [$A, $B]");
  // That leading space comes on top of the two-space gap after the names, which gives three spaces
  // before the bracket.
  EXPECT_EQ(OptionLines({text}), "   -n value, --name value   [$A, $B]\n");
  // Integer and boolean defaults show in their kept form.
  EXPECT_EQ(OptionDescription(MakeOption("n", OptionKind::kInteger, "N", "0x10")), "N (default: 16)");
  EXPECT_EQ(OptionDescription(MakeOption("b", OptionKind::kBoolean, "B", "T")), "B (default: true)");
  // An empty text default shows nothing at all, not a pair of empty quotes.
  EXPECT_EQ(OptionDescription(MakeOption("e", OptionKind::kText, "", "")), "");
}

// One run and its full result. Rows that leave out hook and action assert that neither was called.
struct RunCase {
  Args args;
  std::map<std::string, std::string> env;
  std::string out;
  std::string err;          // the failed run's error text ("" when it did not fail)
  std::string stderr_text;  // written before ending with exit_status
  int exit_status = 0;
  bool hook = false;
  bool action = false;
};

// Builds the output expected for a usage error: the message, an optional suggestion, then a help
// screen. Errors in the help command's own options pass kHelpCommandScreen in place of the
// default.
std::string Incorrect(const std::string& error, const std::string& suggestion = "",
                      const std::string& screen = kDevelopHelpScreen) {
  std::string text = "Incorrect Usage: " + error + "\n\n";
  if (!suggestion.empty()) text += "Did you mean \"" + suggestion + "\"?\n\n";
  return text + screen;
}

TEST(Run, OutcomesOfTheArguments) {
  // The same sentence is expected in two places: as the run's error after the help option, and on
  // standard error with a line break and exit status 3 after the help command.
  const std::string hlep = R"(No help topic for 'hlep'. Did you mean "help"?)";
  const std::string bad_env =
      R"(could not parse "08080" as int value from environment variable "EXPOSE_PORT" for flag port: )"
      R"(parsing "08080": invalid syntax)";
  // Position decides much here. In "--port 9090 serve --help" the word "serve" ends option
  // reading, so "--help" is plain text and the action runs. "--help --port" fails because reading
  // must finish before help is answered. "--help=false" is given but false, so the run goes on to
  // the action. "-- help" drops the dashes and still reaches the help command, which is why its
  // hook flag is true.
  const RunCase cases[] = {
      // The action runs with no arguments, after options, and after ordinary words.
      {{}, {}, "", "", "", 0, true, true},
      {{"--port", "9090", "serve", "--help"}, {}, "", "", "", 0, true, true},
      {{"--", "help"}, {}, kDevelopHelpScreen, "", "", 0, true, false},
      // The help option: screens, topics, and precedence over the version option.
      {{"--help"}, {}, kDevelopHelpScreen, "", "", 0},
      {{"-h"}, {}, kDevelopHelpScreen, "", "", 0},
      {{"--help", "--version"}, {}, kDevelopHelpScreen, "", "", 0},
      {{"-v", "-h"}, {}, kDevelopHelpScreen, "", "", 0},
      {{"--help", "h"}, {}, kHelpCommandScreen, "", "", 0},
      {{"--help", "help", "more"}, {}, kHelpCommandScreen, "", "", 0},
      {{"--help", "foo"}, {}, "", "No help topic for 'foo'", "", 0},
      {{"-h", "hlep"}, {}, "", hlep, "", 0},
      {{"--help=false"}, {}, "", "", "", 0, true, true},
      {{"--help", "-h"},
       {},
       Incorrect("Cannot use two forms of the same flag: h help"),
       "Cannot use two forms of the same flag: h help",
       "",
       0},
      // The version option.
      {{"--version"}, {}, "kestrel-vitrine version develop\n", "", "", 0},
      {{"-v", "word"}, {}, "kestrel-vitrine version develop\n", "", "", 0},
      {{"-version=0"}, {}, "", "", "", 0, true, true},
      // The help command runs after the hook.
      {{"help"}, {}, kDevelopHelpScreen, "", "", 0, true},
      {{"h"}, {}, kDevelopHelpScreen, "", "", 0, true},
      {{"help", "help"}, {}, kHelpCommandScreen, "", "", 0, true},
      {{"h", "h"}, {}, kHelpCommandScreen, "", "", 0, true},
      {{"help", "h", "h"}, {}, kHelpCommandScreen, "", "", 0, true},
      {{"help", "foo"}, {}, "", "", "No help topic for 'foo'\n", 3, true},
      {{"help", "hlep"}, {}, "", "", hlep + "\n", 3, true},
      {{"help", "help", "foo"}, {}, "", "", "No help topic for 'foo'\n", 3, true},
      {{"help", "--help"}, {}, kDevelopHelpScreen, "", "", 0, true},
      {{"help", "-h", "h"}, {}, kHelpCommandScreen, "", "", 0, true},
      {{"help", "--help", "foo"}, {}, "", "No help topic for 'foo'", "", 0, true},
      {{"help", "--hlp"},
       {},
       Incorrect("flag provided but not defined: -hlp", "--help", kHelpCommandScreen),
       "flag provided but not defined: -hlp",
       "",
       0,
       true},
      {{"help", "-x"},
       {},
       Incorrect("flag provided but not defined: -x", "", kHelpCommandScreen),
       "flag provided but not defined: -x",
       "",
       0,
       true},
      {{"help", "-h", "--help"},
       {},
       Incorrect("Cannot use two forms of the same flag: h help", "", kHelpCommandScreen),
       "Cannot use two forms of the same flag: h help",
       "",
       0,
       true},
      {{"help", "--", "foo"}, {}, "", "", "No help topic for 'foo'\n", 3, true},
      // Usage errors print the screen and fail the run; only undefined names get a suggestion.
      {{"--prot", "9090"},
       {},
       Incorrect("flag provided but not defined: -prot", "--port"),
       "flag provided but not defined: -prot",
       "",
       0},
      {{"-adress=1"},
       {},
       Incorrect("flag provided but not defined: -adress", "--address"),
       "flag provided but not defined: -adress",
       "",
       0},
      {{"--loglevel", "x"},
       {},
       Incorrect("flag provided but not defined: -loglevel", "--log.level"),
       "flag provided but not defined: -loglevel",
       "",
       0},
      {{"--verbose"},
       {},
       Incorrect("flag provided but not defined: -verbose", "--version"),
       "flag provided but not defined: -verbose",
       "",
       0},
      {{"-x"},
       {},
       Incorrect("flag provided but not defined: -x"),
       "flag provided but not defined: -x",
       "",
       0},
      {{"---port"}, {}, Incorrect("bad flag syntax: ---port"), "bad flag syntax: ---port", "", 0},
      {{"--port"}, {}, Incorrect("flag needs an argument: -port"), "flag needs an argument: -port", "", 0},
      {{"--help", "--port"},
       {},
       Incorrect("flag needs an argument: -port"),
       "flag needs an argument: -port",
       "",
       0},
      // A bad EXPOSE_PORT is found at registration, before any help or version request.
      {{"--help"}, {{"EXPOSE_PORT", "08080"}}, Incorrect(bad_env), bad_env, "", 0},
      {{"--version"}, {{"EXPOSE_PORT", "08080"}}, Incorrect(bad_env), bad_env, "", 0},
      {{"--help"}, {{"EXPOSE_PORT", "9090"}}, kDevelopHelpScreen, "", "", 0},
  };
  for (const RunCase& c : cases) {
    // A fresh Harness for each row keeps the recorded flags of one run from leaking into the next.
    Harness h;
    const RunOutcome outcome = h.Run(c.args, c.env);
    const std::string label = testing::PrintToString(c.args);
    EXPECT_EQ(outcome.standard_output, c.out) << label;
    EXPECT_EQ(std::string(outcome.error.message()), c.err) << label;
    // Checked apart from the message, since an error with an empty text would otherwise pass for
    // success.
    EXPECT_EQ(outcome.error.ok(), c.err.empty()) << label;
    EXPECT_EQ(outcome.standard_error, c.stderr_text) << label;
    EXPECT_EQ(outcome.exit_status, c.exit_status) << label;
    EXPECT_EQ(h.hook_ran, c.hook) << label;
    EXPECT_EQ(h.action_ran, c.action) << label;
  }
}

TEST(Run, WithoutVersionTextThereIsNoVersionOption) {
  // An empty version text removes the option under both names, so "-v" fails below just like
  // "--version".
  Harness h("");
  RunOutcome outcome = h.Run({"--version"});
  EXPECT_EQ(outcome.error.message(), "flag provided but not defined: -version");
  EXPECT_TRUE(
      outcome.standard_output.starts_with("Incorrect Usage: flag provided but not defined: -version\n\n"));
  EXPECT_TRUE(outcome.standard_output.ends_with(kNoVersionHelpScreen));
  // The error spells the name with one dash, so finding no "--version" means it is neither listed
  // on the screen nor suggested.
  EXPECT_EQ(outcome.standard_output.find("--version"), std::string::npos);
  EXPECT_FALSE(h.hook_ran);
  EXPECT_EQ(h.Run({"-h"}).standard_output, kNoVersionHelpScreen);
  EXPECT_EQ(h.Run({"-v"}).error.message(), "flag provided but not defined: -v");
}

// Each value comes from a different place: the port from the command line, which beats
// EXPOSE_PORT, the level from the hook, the rest from separate, inline or bare options.
// Underscores are accepted between digits, so 0x_1F_90 is 0x1F90, or 8080.
TEST(Run, TheActionSeesResolvedValuesThatNoLongerChange) {
  Harness h;
  h.hook_assigns = true;
  const RunOutcome outcome =
      h.Run({"--address", "127.0.0.1", "-profile", "--port=0x_1F_90"}, {{"EXPOSE_PORT", "1"}});
  ASSERT_TRUE(outcome.error.ok()) << outcome.error.message();
  EXPECT_TRUE(h.action_ran);
  EXPECT_EQ(h.port, 8080);
  EXPECT_EQ(h.address, "127.0.0.1");
  EXPECT_EQ(h.level, "debug");
  EXPECT_TRUE(h.profile);
  EXPECT_FALSE(h.assign_in_action.ok());
}

TEST(Run, AFailingHookFailsTheRunWithItsErrorUnchanged) {
  // The hook comes before the help command and its topic check, so even "h foo" reports the hook's
  // error and not the unknown topic.
  for (const Args& args : {Args{}, Args{"help"}, Args{"h", "foo"}}) {
    Harness h;
    h.hook_error = Error::Failure("config: inner error:\n'boom'");
    const RunOutcome outcome = h.Run(args);
    EXPECT_EQ(outcome.error.message(), "config: inner error:\n'boom'") << testing::PrintToString(args);
    // No "Incorrect Usage" text or screen is printed, as a hook failure is not a usage error.
    EXPECT_EQ(outcome.standard_output, "");
    EXPECT_FALSE(h.action_ran);
  }
  // The help option answers before the hook, so a failing hook does not matter.
  Harness h;
  h.hook_error = Error::Failure("unreadable");
  EXPECT_EQ(h.Run({"--help"}).standard_output, kDevelopHelpScreen);
  EXPECT_FALSE(h.hook_ran);
}

TEST(Run, TheProgramPathIsIgnored) {
  Harness h;
  // An empty argument list and an empty EnvLookup are both accepted: registration returns at once
  // when there is no lookup function.
  EXPECT_TRUE(cli::Run(h.app, {}, EnvLookup()).error.ok());
  EXPECT_TRUE(h.action_ran);
  Harness g;
  EXPECT_EQ(cli::Run(g.app, {"--help"}, EnvLookup()).standard_output, "");  // "--help" is the path here
}

}  // namespace
}  // namespace kv::cli
