/*
 * Turns an argument list into a RunOutcome, without printing or exiting. Run parses the options
 * and answers a usage error, a help option or a version option at once; otherwise the before hook
 * runs, followed by either the help command or the action. Run and the help command each parse
 * with a FlagSet of their own and meet in HelpRequest, where the source of the request decides how
 * an unknown topic ends.
 */
#include "pkg/cli/application.h"

#include <optional>

#include "pkg/base/quote.h"
#include "pkg/cli/help_screen.h"
#include "pkg/cli/suggest.h"

namespace kv::cli {
namespace {

bool IsHelpCommandName(std::string_view word) { return word == "help" || word == "h"; }

// One-byte names get a single dash: "h" becomes "-h" and "help" becomes "--help".
std::string Dashes(const std::string& name) { return (name.size() == 1 ? "-" : "--") + name; }

// A usage error: the error, the suggestion for an undefined option, then the given screen.
RunOutcome UsageError(const ReadResult& read, const Error& error, const std::vector<Option>& options,
                      const std::string& screen) {
  RunOutcome outcome;
  outcome.standard_output = "Incorrect Usage: " + std::string(error.message()) + "\n\n";
  // Only a reading error can carry an undefined name; when the alias check fails, read.error is
  // unset and no suggestion is made.
  if (read.error && read.undefined_name) {
    if (std::optional<std::string> suggestion = SuggestFlag(options, *read.undefined_name)) {
      outcome.standard_output += "Did you mean " + Quote(*suggestion) + "?\n\n";
    }
  }
  outcome.standard_output += screen;
  outcome.error = error;
  return outcome;
}

// Registration errors come first, then reading errors, then the alias check.
struct Parsed {
  ReadResult read;
  Error error;
};

// A stage runs only if the one before it succeeded, so `read` keeps its defaults when registration
// fails.
Parsed Parse(FlagSet& flags, const std::vector<std::string>& args, const EnvLookup& env) {
  Parsed parsed;
  parsed.error = flags.Register(env);
  if (parsed.error) return parsed;
  parsed.read = flags.Read(args);
  parsed.error = parsed.read.error;
  if (parsed.error) return parsed;
  parsed.error = flags.CheckAliases();
  return parsed;
}

enum class HelpSource { kOption, kCommand };

// A help request with an optional topic. An unknown topic fails the run when the request came
// from a help option, and ends the process with status 3 when it came from the help command.
RunOutcome HelpRequest(const Application& app, const std::optional<std::string>& topic, HelpSource source) {
  RunOutcome outcome;
  if (!topic) {
    outcome.standard_output = AppHelpScreen(app);
    return outcome;
  }
  if (IsHelpCommandName(*topic)) {
    outcome.standard_output = HelpCommandScreen(app);
    return outcome;
  }
  std::string message = "No help topic for '" + *topic + "'";
  if (std::optional<std::string> suggestion = SuggestCommand(*topic)) {
    message += ". Did you mean " + Quote(*suggestion) + "?";
  }
  if (source == HelpSource::kOption) {
    outcome.error = Error::Failure(std::move(message));
  } else {
    // Leaves `error` unset, because a caller that sees an error reports that and does not get to
    // exit_status.
    outcome.standard_error = message + "\n";
    outcome.exit_status = 3;
  }
  return outcome;
}

// Later words are dropped: "help foo bar" asks about foo alone.
std::optional<std::string> First(const std::vector<std::string>& words) {
  if (words.empty()) return std::nullopt;
  return words.front();
}

// The help command over the arguments after its name. `nested` is set when it was named twice
// in a row ("help help"), which shows its own screen when nothing else follows.
RunOutcome HelpCommand(const Application& app, const std::vector<std::string>& args, bool nested) {
  // Only the help option is registered, with an empty environment lookup, so the application's own
  // options affect neither this parse nor its suggestions.
  FlagSet flags({HelpOption()});
  Parsed parsed = Parse(flags, args, EnvLookup());
  if (parsed.error) return UsageError(parsed.read, parsed.error, flags.options(), HelpCommandScreen(app));
  const std::vector<std::string>& words = parsed.read.positional;
  // Checked ahead of the words, so with a help option present an unknown topic becomes an error
  // instead of status 3.
  if (flags.Boolean("help")) return HelpRequest(app, First(words), HelpSource::kOption);
  if (!words.empty() && IsHelpCommandName(words.front())) {
    // Drops one word per call, so the recursion ends. "help help h foo" reaches here twice and
    // then asks about foo.
    return HelpCommand(app, std::vector<std::string>(words.begin() + 1, words.end()), true);
  }
  if (words.empty() && nested) {
    RunOutcome outcome;
    outcome.standard_output = HelpCommandScreen(app);
    return outcome;
  }
  return HelpRequest(app, First(words), HelpSource::kCommand);
}

}  // namespace

Option HelpOption() {
  Option option;
  option.name = "help";
  option.aliases = {"h"};
  option.kind = OptionKind::kBoolean;
  option.usage = "show help";
  option.default_text = "false";
  option.show_default = false;
  return option;
}

Option VersionOption() {
  Option option;
  option.name = "version";
  option.aliases = {"v"};
  option.kind = OptionKind::kBoolean;
  option.usage = "print the version";
  option.default_text = "false";
  option.show_default = false;
  return option;
}

std::vector<Option> FullOptionList(const Application& app) {
  std::vector<Option> options = app.options;
  options.push_back(HelpOption());
  if (!app.version.empty()) options.push_back(VersionOption());
  return options;
}

std::optional<std::string> SuggestFlag(const std::vector<Option>& options, std::string_view typed) {
  std::vector<std::string> candidates;
  for (const Option& option : options) {
    candidates.push_back(option.name);
    candidates.insert(candidates.end(), option.aliases.begin(), option.aliases.end());
  }
  // When the list already holds these names, the repeats come later and the first best score wins,
  // so the answer stays the same.
  candidates.push_back("help");
  candidates.push_back("h");
  std::optional<std::string> best = BestCandidate(candidates, typed);
  if (!best) return std::nullopt;
  return Dashes(*best);
}

std::optional<std::string> SuggestCommand(std::string_view typed) {
  return BestCandidate({"help", "h", "help", "h"}, typed);
}

RunOutcome Run(const Application& app, const std::vector<std::string>& argv, const EnvLookup& env) {
  // An empty argv has no program path to skip, and begin() + 1 would pass its end; using end()
  // twice gives an empty list.
  const std::vector<std::string> args(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
  FlagSet flags(FullOptionList(app));
  Parsed parsed = Parse(flags, args, env);
  // Comes before the help check, so a help option on the same command line does not hide a usage
  // error.
  if (parsed.error) return UsageError(parsed.read, parsed.error, flags.options(), AppHelpScreen(app));
  const std::vector<std::string>& words = parsed.read.positional;

  // The automatic options count by their value, so "--help=false" asks for nothing.
  if (flags.Boolean("help")) return HelpRequest(app, First(words), HelpSource::kOption);
  // Without a version text no automatic version option is registered, and an option of that name
  // would be the application's own.
  if (!app.version.empty() && flags.Boolean("version")) {
    RunOutcome outcome;
    outcome.standard_output = VersionLine(app);
    return outcome;
  }

  RunOutcome outcome;
  if (app.before) {
    // Runs ahead of the help command too, so an error from the hook also stops "help"; the help
    // and version options have returned by now and never reach it.
    outcome.error = app.before(flags);
    if (outcome.error) return outcome;
  }
  if (!words.empty() && IsHelpCommandName(words.front())) {
    return HelpCommand(app, std::vector<std::string>(words.begin() + 1, words.end()), false);
  }
  // Placed between the two callbacks: the before hook gets the values unfrozen, the action gets
  // them frozen.
  flags.Freeze();
  // With no action set, the run succeeds with empty texts and status 0.
  if (app.action) outcome.error = app.action(flags);
  return outcome;
}

}  // namespace kv::cli
