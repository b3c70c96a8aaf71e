// The entry package's routines: the pieces main wires together. Main thread only.
#pragma once

#include <string_view>

#include "pkg/base/error.h"
#include "pkg/cli/flag_values.h"

namespace kv::app {

inline constexpr std::string_view kProgramName = "kestrel-vitrine";

// Builds the process logger from log.level and writes the "logger setup" record.
void initLogging(const cli::FlagValues& c);
// Starts the web service and serves until the process ends; never returns.
[[noreturn]] void runApp(const cli::FlagValues& c);
// The action: initLogging, then runApp.
Error initApp(cli::FlagValues& c);

}  // namespace kv::app
