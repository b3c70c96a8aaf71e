// FlagSet: the option values of one command-line run, and the reading of the arguments into them.
//
// A FlagSet is built from an option table and owns a copy of it. Registration applies the
// environment fallbacks, Read applies the arguments, CheckAliases rejects an option given under
// two of its names; each step reports a usage error as a value and prints nothing. The FlagSet is
// the FlagValues that the before-action hook and the action receive. Main thread only: it has no
// lock and is never handed to another thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/cli/flag_values.h"
#include "pkg/cli/option.h"

namespace kv::cli {

// Looks up an environment variable: nullopt when absent, the value (maybe empty) when present.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// What reading the arguments produced.
struct ReadResult {
  Error error;                                // the first usage error; ok() when reading succeeded
  std::optional<std::string> undefined_name;  // the name, when `error` is an undefined option
  std::vector<std::string> positional;        // the arguments from the first positional one on
};

class FlagSet final : public FlagValues {
 public:
  explicit FlagSet(std::vector<Option> options);

  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::vector<Option>& options() const { return options_; }

  // Registration: for each option in table order, its first environment variable that is present
  // and not empty supplies the value and marks the option set. A value the option's kind cannot
  // read fails with "could not parse %q as int value from environment variable %q for flag %s:
  // parsing %q: invalid syntax" (or "... value out of range").
  Error Register(const EnvLookup& env);

  // Reads the arguments (without the program path), left to right, until "--", "-" or the first
  // argument that does not begin with "-". Stops at the first usage error.
  ReadResult Read(const std::vector<std::string>& args);

  // Fails with "Cannot use two forms of the same flag: LATER EARLIER" when an option was given
  // under two of its names (LATER and EARLIER in the option's name order).
  Error CheckAliases() const;

  // True when the option was given on the command line under any of its names.
  bool GivenOnCommandLine(std::string_view name) const;

  // From now on Assign fails: values are read-only once the action begins.
  void Freeze() { frozen_ = true; }

  std::string Text(std::string_view name) const override;
  int64_t Integer(std::string_view name) const override;
  bool Boolean(std::string_view name) const override;
  bool WasSet(std::string_view name) const override;
  Error Assign(std::string_view name, std::string_view text) override;

 private:
  struct State {
    std::string value;             // kept as ReadValue returns it
    bool set = false;              // command line, environment or Assign
    std::vector<bool> name_given;  // per name (name first, then aliases): typed on the command line
  };
  struct NameRef {
    size_t option;
    size_t name;  // 0 for the name, 1 + i for alias i
  };

  const NameRef* Find(std::string_view name) const;
  const std::string& NameAt(const NameRef& ref) const;
  // Applies one option argument: `inline_value` when written after "=". May take args[*next].
  Error ApplyArgument(const NameRef& ref, std::string_view name,
                      const std::optional<std::string>& inline_value, const std::vector<std::string>& args,
                      size_t* next);

  std::vector<Option> options_;
  std::vector<State> states_;
  std::map<std::string, NameRef, std::less<>> names_;
  bool frozen_ = false;
};

}  // namespace kv::cli
