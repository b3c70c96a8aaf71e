// The kestrel-vitrine program's own options and description: the one table that registration,
// the environment fallback, the help screen, the configuration document, the program and every
// test read. A lookup by name goes through the constants below, so a misspelt name fails the
// build instead of silently reading "", 0 or false. The help screen this table makes is kept,
// to the byte, in testdata/help_screen.txt, which the unit and end-to-end tests compare with.
// Plain immutable data, built once on first use; safe to share afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/cli/application.h"
#include "pkg/cli/option.h"

namespace kv::cli::program {

inline constexpr std::string_view kConfig = "config";
inline constexpr std::string_view kPort = "port";
inline constexpr std::string_view kLogLevel = "log.level";
inline constexpr std::string_view kAddress = "address";
inline constexpr std::string_view kProfile = "profile";

// The logger's own name for its information level (the logger refuses any other at start).
inline constexpr std::string_view kDefaultLogLevel = "info";

// The program's options in help order (without the automatic help and version options).
const std::vector<Option>& Options();

// The names of the options the configuration document may supply, in table order.
std::vector<std::string_view> FileBackedNames();

// The program's description with `version` as its version text ("" for none) and no hooks:
// the caller adds the before-action hook and the action.
Application Description(std::string version);

}  // namespace kv::cli::program
