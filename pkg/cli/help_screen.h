// The texts the application shows of itself: the help screens and the version line. Pure
// functions of the application description; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "pkg/cli/application.h"
#include "pkg/cli/option.h"

namespace kv::cli {

// "--port value", "--help, -h": each name with "--" (or "-" when one character long), followed
// by " value" for text and integer options, joined by ", ".
std::string OptionNamesPart(const Option& option);
// The usage text with " (default: ...)" when shown, trimmed, then " [$VAR]" for environment
// variables.
std::string OptionDescription(const Option& option);
// One line per option: three blanks and the names part, filled to the longest such start plus 2,
// then the description.
std::string OptionLines(const std::vector<Option>& options);

// NAME, USAGE, VERSION (with a version text), AUTHOR, COMMANDS and GLOBAL OPTIONS.
std::string AppHelpScreen(const Application& app);
// The help command's own screen: NAME, USAGE and OPTIONS (the help option).
std::string HelpCommandScreen(const Application& app);
// "NAME version VERSION" and a line end.
std::string VersionLine(const Application& app);

}  // namespace kv::cli
