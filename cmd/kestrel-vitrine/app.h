// The entry package's routines: the pieces main wires together. Main thread only.
#pragma once

#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/base/service_manager.h"
#include "pkg/cli/flag_values.h"

namespace kv::app {

inline constexpr std::string_view kProgramName = "kestrel-vitrine";

// Builds the process logger from log.level and writes the "logger setup" record.
void initLogging(const cli::FlagValues& c);
// Starts the web service and serves until the process ends; never returns.
[[noreturn]] void runApp(const cli::FlagValues& c);
// The action: initLogging, then runApp.
Error initApp(cli::FlagValues& c);

// What main keeps for runApp and a reload, set before the run begins: the process arguments, and
// the listener a service manager (or the previous image, at a reload) passed, if any.
void KeepProcessStart(int argc, char** argv, Result<PassedListener> passed_listener);
Result<PassedListener> TakeKeptListener();
// Reads the settings again as a start with the kept arguments would (command line, environment,
// configuration document, log level): the failure such a start would end with.
Error CheckSettingsAgain();
// Executes this program again with the kept arguments, handing over `listener` (`own`: one this
// program opened itself); returns only with the failure.
Error ExecuteAgain(int listener, bool own);

}  // namespace kv::app
