// Application: the description of a single-command program and the one run of it over the
// process arguments.
//
// Run reads the options (environment fallbacks first), answers help and version requests itself,
// calls the before-action hook and then either the automatic help command or the action. It
// prints nothing and ends nothing: it returns the texts to write and how the process should end,
// and the caller does the writing and exiting. Main thread only; a run happens once per process.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/cli/flag_set.h"
#include "pkg/cli/flag_values.h"
#include "pkg/cli/option.h"

namespace kv::cli {

struct Author {
  std::string name;
  std::string email;
};

// The before-action hook and the action both see the run's values; an error ends the run.
using Hook = std::function<Error(FlagValues& values)>;

struct Application {
  std::string name;
  std::string usage;
  std::string version;  // empty: the application has no version option
  std::vector<Author> authors;
  std::vector<Option> options;  // the application's own options, in help order
  Hook before;
  Hook action;
};

// How a run ended. Write `standard_output` first; then, when `error` is set, the run failed
// (the caller reports "panic: " and the error text and ends with status 2); otherwise write
// `standard_error` and end with `exit_status`.
struct RunOutcome {
  std::string standard_output;  // help screen, version line or usage error
  std::string standard_error;   // the help command's no-help-topic message, with its line end
  Error error;
  int exit_status = 0;  // 0, or 3 after the help command was asked for an unknown topic
};

inline constexpr std::string_view kHelpCommandUsage = "Shows a list of commands or help for one command";

// The automatic options appended after the application's own: help (alias h) and, with a
// version text, version (alias v).
Option HelpOption();
Option VersionOption();
// The application's options followed by the automatic ones.
std::vector<Option> FullOptionList(const Application& app);

// Runs the application once. `argv` starts with the program path, which is skipped.
RunOutcome Run(const Application& app, const std::vector<std::string>& argv, const EnvLookup& env);

// "Did you mean %q?" material: the first best-scoring of each option's names (in list order)
// followed by help and h, written with "-" or "--"; nullopt when no candidate scores above zero.
std::optional<std::string> SuggestFlag(const std::vector<Option>& options, std::string_view typed);
// The same over the help command's names, written without dashes.
std::optional<std::string> SuggestCommand(std::string_view typed);

}  // namespace kv::cli
