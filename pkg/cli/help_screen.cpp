/*
 * Turns an application description into the text of its help screens and version line. Each option
 * yields a names part and a description; a first pass over the options measures the names, a
 * second writes the aligned rows, and the screens set those rows under their headings. Results are
 * returned as strings, with nothing kept between calls. Widths count bytes, the indent included,
 * so a change to the indent or the spelling of names moves the descriptions along.
 */
#include "pkg/cli/help_screen.h"

#include <algorithm>
#include <string_view>

#include "pkg/base/quote.h"
#include "pkg/cli/value_text.h"

namespace kv::cli {
namespace {

constexpr std::string_view kIndent = "   ";

std::string Dashes(const std::string& name) { return (name.size() == 1 ? "-" : "--") + name; }

// Cuts blanks alone; a tab or line feed stays. The result is a view into the caller's text and
// must not outlive it.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// The built-in default as help shows it: a text quoted (nothing when empty), an integer in
// decimal, a boolean as true or false.
std::string DefaultText(const Option& option) {
  if (option.kind == OptionKind::kText) {
    return option.default_text.empty() ? std::string() : Quote(option.default_text);
  }
  // An integer default of "0x1F90" comes out as 8080; a default that does not read as its kind is
  // shown as written.
  Result<std::string> kept = ReadValue(option.kind, option.default_text);
  return kept.ok() ? *kept : option.default_text;
}

// A text already at or past the width comes back uncut.
std::string Padded(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string AuthorLine(const Author& author) {
  std::string line(kIndent);
  line += author.name;
  if (!author.email.empty()) line += " <" + author.email + ">";
  return line + "\n";
}

}  // namespace

std::string OptionNamesPart(const Option& option) {
  std::vector<std::string> names{option.name};
  names.insert(names.end(), option.aliases.begin(), option.aliases.end());
  const bool takes_value = option.kind != OptionKind::kBoolean;
  std::string part;
  for (const std::string& name : names) {
    if (!part.empty()) part += ", ";
    part += Dashes(name);
    if (takes_value) part += " value";
  }
  return part;
}

std::string OptionDescription(const Option& option) {
  std::string description = option.usage;
  const std::string default_text = DefaultText(option);
  if (option.show_default && !default_text.empty()) description += " (default: " + default_text + ")";
  // With an empty usage the default part would start with a blank, hence the trim. The view points
  // into description itself, so it is copied before the assignment replaces it.
  description = std::string(TrimBlanks(description));
  if (!option.env_vars.empty()) {
    std::string joined;
    for (const std::string& var : option.env_vars) joined += (joined.empty() ? "$" : ", $") + var;
    description += " [" + joined + "]";
  }
  return description;
}

std::string OptionLines(const std::vector<Option>& options) {
  size_t width = 0;
  for (const Option& option : options)
    width = std::max(width, kIndent.size() + OptionNamesPart(option).size());
  // Two blanks part the longest names from their description: "--log.level value" takes 3 + 17 =
  // 20, so descriptions start after 22 characters.
  width += 2;
  std::string lines;
  for (const Option& option : options) {
    lines += Padded(std::string(kIndent) + OptionNamesPart(option), width);
    lines += OptionDescription(option);
    lines += "\n";
  }
  return lines;
}

std::string AppHelpScreen(const Application& app) {
  const std::string indent(kIndent);
  std::string screen;
  screen += "NAME:\n" + indent + app.name + " - " + app.usage + "\n\n";
  screen += "USAGE:\n" + indent + app.name + " [global options] command [command options] \n\n";
  if (!app.version.empty()) screen += "VERSION:\n" + indent + app.version + "\n\n";
  if (!app.authors.empty()) {
    screen += app.authors.size() == 1 ? "AUTHOR:\n" : "AUTHORS:\n";
    for (const Author& author : app.authors) screen += AuthorLine(author);
    screen += "\n";
  }
  // The only command is the automatic help command; its usage starts after the longest joined
  // names plus 5 characters, counting the indent.
  const std::string command_names = "help, h";
  // The names are 7 characters, so the width is 12; the indent takes 3 of it and 2 blanks remain
  // before the usage.
  screen += "COMMANDS:\n" + Padded(indent + command_names, command_names.size() + 5) +
            std::string(kHelpCommandUsage) + "\n\n";
  screen += "GLOBAL OPTIONS:\n" + OptionLines(FullOptionList(app));
  return screen;
}

std::string HelpCommandScreen(const Application& app) {
  const std::string indent(kIndent);
  const std::string display = app.name + " help";
  std::string screen;
  screen += "NAME:\n" + indent + display + " - " + std::string(kHelpCommandUsage) + "\n\n";
  screen += "USAGE:\n" + indent + display + " [command options] [command]\n\n";
  // Measured on this option alone: 3 + 10 + 2 puts its description after 15 characters.
  screen += "OPTIONS:\n" + OptionLines({HelpOption()});
  return screen;
}

std::string VersionLine(const Application& app) { return app.name + " version " + app.version + "\n"; }

}  // namespace kv::cli
