/*
 * Keeps one text value per option and answers typed lookups by reading that text again. The
 * constructor maps names and aliases to an index shared by options_ and states_. Texts from the
 * environment, the arguments and Assign pass through ReadValue before they are stored, while
 * defaults are stored as written. Register must come before Read, because both overwrite the same
 * value and the later write wins. CheckAliases relies on the marks that Read leaves, so it tells
 * something only afterwards.
 */
#include "pkg/cli/flag_set.h"

#include <utility>

#include "pkg/base/quote.h"
#include "pkg/cli/value_text.h"

namespace kv::cli {
namespace {

std::string Dashed(std::string_view name) { return "-" + std::string(name); }

// The integer reader's own message inside the environment error.
std::string ReaderMessage(std::string_view text, const Error& reason) {
  // Any failure other than out of range counts as invalid syntax: "80a" gives the latter,
  // "99999999999999999999" the former.
  const bool range = reason.Is(ErrorKind::kOutOfRange);
  return "parsing " + Quote(text) + (range ? ": value out of range" : ": invalid syntax");
}

}  // namespace

FlagSet::FlagSet(std::vector<Option> options) : options_(std::move(options)) {
  states_.resize(options_.size());
  for (size_t i = 0; i < options_.size(); ++i) {
    const Option& option = options_[i];
    states_[i].value = option.default_text;
    // Slot 0 stands for the name and slot 1 + a for alias a, the same numbering as NameRef::name.
    // An option with one alias gets two slots.
    states_[i].name_given.assign(1 + option.aliases.size(), false);
    // A name already taken by an earlier option keeps pointing there.
    names_.emplace(option.name, NameRef{i, 0});
    for (size_t a = 0; a < option.aliases.size(); ++a) names_.emplace(option.aliases[a], NameRef{i, 1 + a});
  }
}

// The returned pointer stays good for the life of the FlagSet, because names_ is filled only in
// the constructor.
const FlagSet::NameRef* FlagSet::Find(std::string_view name) const {
  auto it = names_.find(name);
  return it == names_.end() ? nullptr : &it->second;
}

const std::string& FlagSet::NameAt(const NameRef& ref) const {
  const Option& option = options_[ref.option];
  return ref.name == 0 ? option.name : option.aliases[ref.name - 1];
}

Error FlagSet::Register(const EnvLookup& env) {
  // Calling an empty std::function would throw, so without a lookup the defaults simply stay.
  if (!env) return Error();
  for (size_t i = 0; i < options_.size(); ++i) {
    const Option& option = options_[i];
    for (const std::string& var : option.env_vars) {
      std::optional<std::string> text = env(var);
      if (!text || text->empty()) continue;
      Result<std::string> value = ReadValue(option.kind, *text);
      // A value that cannot be read ends registration at once; the option's later variables are
      // not tried as a substitute.
      if (!value.ok()) {
        return Error::Failure("could not parse " + Quote(*text) + " as " +
                              std::string(KindWord(option.kind)) + " value from environment variable " +
                              Quote(var) + " for flag " + option.name + ": " +
                              ReaderMessage(*text, value.error()));
      }
      // The stored text is the normalised one: "0x1F90" for an integer option becomes "8080".
      // name_given stays untouched, so an environment value never counts as a second form in
      // CheckAliases.
      states_[i].value = std::move(*value);
      states_[i].set = true;
      break;
    }
  }
  return Error();
}

ReadResult FlagSet::Read(const std::vector<std::string>& args) {
  ReadResult result;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg == "--") {
      // The "--" itself is dropped, hence the + 1; the stop below keeps its argument as the first
      // positional one.
      result.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return result;
    }
    if (arg == "-" || arg.empty() || arg[0] != '-') {
      result.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      return result;
    }
    std::string_view rest(arg);
    // One dash and two are equivalent, so "-port" and "--port" find the same option.
    rest.remove_prefix(rest.size() > 1 && rest[1] == '-' ? 2 : 1);
    if (rest.empty() || rest[0] == '-' || rest[0] == '=') {
      result.error = Error::Failure("bad flag syntax: " + arg);
      return result;
    }
    std::string name(rest);
    std::optional<std::string> inline_value;
    // Only the first "=" splits: "--config=a=b" gives the value "a=b". "--config=" gives an empty
    // inline value, which differs from none and so does not take the next argument.
    if (const size_t eq = rest.find('=', 1); eq != std::string_view::npos) {
      name = std::string(rest.substr(0, eq));
      inline_value = std::string(rest.substr(eq + 1));
    }
    const NameRef* ref = Find(name);
    if (ref == nullptr) {
      result.error = Error::Failure("flag provided but not defined: " + Dashed(name));
      result.undefined_name = name;
      return result;
    }
    // Step past the option first, so that i already points at its possible value; ApplyArgument
    // advances i once more if it takes that value.
    ++i;
    result.error = ApplyArgument(*ref, name, inline_value, args, &i);
    if (result.error) return result;
  }
  return result;
}

// The state is written only after the text has been read successfully, so a failing argument
// leaves the option's earlier value and marks in place.
Error FlagSet::ApplyArgument(const NameRef& ref, std::string_view name,
                             const std::optional<std::string>& inline_value,
                             const std::vector<std::string>& args, size_t* next) {
  const Option& option = options_[ref.option];
  std::string text;
  if (option.kind == OptionKind::kBoolean) {
    // A boolean never takes the next argument: "--profile false" leaves "false" positional.
    text = inline_value.value_or("true");
    // "--profile=" arrives here as an empty text, not as "true", and is rejected.
    Result<std::string> value = ReadValue(option.kind, text);
    if (!value.ok()) {
      return Error::Failure("invalid boolean value " + Quote(text) + " for " + Dashed(name) + ": " +
                            std::string(value.error().message()));
    }
    text = std::move(*value);
  } else {
    if (inline_value) {
      text = *inline_value;
    } else if (*next < args.size()) {
      // The next argument is taken even when it begins with a dash, which lets "--port -1" work
      // but also makes "--config --port" store "--port".
      text = args[(*next)++];
    } else {
      return Error::Failure("flag needs an argument: " + Dashed(name));
    }
    Result<std::string> value = ReadValue(option.kind, text);
    if (!value.ok()) {
      return Error::Failure("invalid value " + Quote(text) + " for flag " + Dashed(name) + ": " +
                            std::string(value.error().message()));
    }
    text = std::move(*value);
  }
  State& state = states_[ref.option];
  state.value = std::move(text);
  state.set = true;
  // Marks the name that was typed. Repeating an option under one name sets the same slot again, so
  // the last value wins and CheckAliases does not object.
  state.name_given[ref.name] = true;
  return Error();
}

Error FlagSet::CheckAliases() const {
  for (size_t i = 0; i < options_.size(); ++i) {
    const State& state = states_[i];
    std::optional<size_t> earlier;
    for (size_t n = 0; n < state.name_given.size(); ++n) {
      if (!state.name_given[n]) continue;
      if (!earlier) {
        earlier = n;
        continue;
      }
      // The order follows the slots, not the typing: "--help -h" and "-h --help" both end in "h
      // help".
      return Error::Failure("Cannot use two forms of the same flag: " + NameAt({i, n}) + " " +
                            NameAt({i, *earlier}));
    }
  }
  return Error();
}

bool FlagSet::GivenOnCommandLine(std::string_view name) const {
  const NameRef* ref = Find(name);
  if (ref == nullptr) return false;
  // Looks at the typed marks rather than at set, which the environment and Assign also turn on.
  for (bool given : states_[ref->option].name_given) {
    if (given) return true;
  }
  return false;
}

std::string FlagSet::Text(std::string_view name) const {
  const NameRef* ref = Find(name);
  return ref == nullptr ? std::string() : states_[ref->option].value;
}

int64_t FlagSet::Integer(std::string_view name) const {
  const NameRef* ref = Find(name);
  if (ref == nullptr) return 0;
  // The integer rules apply to the stored text whatever the option's kind, so a text option
  // holding "010" reads as octal 8.
  Result<int64_t> n = ParseInteger(states_[ref->option].value);
  return n.ok() ? *n : 0;
}

bool FlagSet::Boolean(std::string_view name) const {
  const NameRef* ref = Find(name);
  if (ref == nullptr) return false;
  return ParseBoolean(states_[ref->option].value).value_or(false);
}

bool FlagSet::WasSet(std::string_view name) const {
  const NameRef* ref = Find(name);
  return ref != nullptr && states_[ref->option].set;
}

Error FlagSet::Assign(std::string_view name, std::string_view text) {
  const NameRef* ref = Find(name);
  // The name is checked before the freeze, so an undefined name gets this message even once values
  // are read-only.
  if (ref == nullptr) return Error::Failure("no such flag " + Dashed(name));
  if (frozen_) return Error::Failure("flag values are read-only once the action has begun");
  Result<std::string> value = ReadValue(options_[ref->option].kind, text);
  if (!value.ok()) return value.error();
  State& state = states_[ref->option];
  state.value = std::move(*value);
  state.set = true;
  return Error();
}

}  // namespace kv::cli
