// Test helper: an application description shaped like the program's own (five options, one
// author), with hooks that record what ran.
#pragma once

#include <string>
#include <vector>

#include "pkg/cli/application.h"
#include "pkg/cli/option.h"

namespace kv::cli::testing_app {

// Five rows that between them cover the cases the help screen treats differently: an empty usage,
// each of the three kinds, an environment variable and an empty default. The row order is the
// order of the lines in the expected screens below, so a changed or moved row means changing those
// texts too.
inline std::vector<Option> PortfolioOptions() {
  // The config row has neither usage nor default, so its help line is just the padded names: 17
  // characters filled to 22, which is why the expected line ends in five blanks. It is also the
  // one row not marked as file backed.
  return {
      MakeOption("config", OptionKind::kText, "", ""),
      MakeOption("port", OptionKind::kInteger, "Port number", "8080", {"EXPOSE_PORT"}, true),
      MakeOption("log.level", OptionKind::kText, "Log level", "info", {}, true),
      MakeOption("address", OptionKind::kText, "address", "0.0.0.0", {}, true),
      MakeOption("profile", OptionKind::kBoolean,
                 "Activates Profiling support via 'kestrel-vitrine runtime profiler'", "false", {}, true),
  };
}

// The default version matches kDevelopHelpScreen; pass an empty text for the screen without a
// VERSION section. The name and usage set here are spelled out in the expected screens.
inline Application PortfolioApp(std::string version = "develop") {
  Application app;
  app.name = "kestrel-vitrine";
  app.usage = "My new and improved portfolio";
  app.version = std::move(version);
  // A single author gives the heading AUTHOR rather than AUTHORS.
  app.authors = {{"kestrel-vitrine maintainers", "maintainers@kestrel-vitrine.invalid"}};
  app.options = PortfolioOptions();
  return app;
}

// One screen line per source line.
// clang-format off
// The help screen the program shows with the version text "develop".
inline constexpr const char* kDevelopHelpScreen =
    "NAME:\n"
    "   kestrel-vitrine - My new and improved portfolio\n"
    "\n"
    "USAGE:\n"
    "   kestrel-vitrine [global options] command [command options] \n"
    "\n"
    "VERSION:\n"
    "   develop\n"
    "\n"
    "AUTHOR:\n"
    "   kestrel-vitrine maintainers <maintainers@kestrel-vitrine.invalid>\n"
    "\n"
    "COMMANDS:\n"
    "   help, h  Shows a list of commands or help for one command\n"
    "\n"
    "GLOBAL OPTIONS:\n"
    "   --config value     \n"
    "   --port value       Port number (default: 8080) [$EXPOSE_PORT]\n"
    "   --log.level value  Log level (default: \"info\")\n"
    "   --address value    address (default: \"0.0.0.0\")\n"
    "   --profile          Activates Profiling support via 'kestrel-vitrine runtime profiler' (default: false)\n"
    "   --help, -h         show help\n"
    "   --version, -v      print the version\n";

// The same without a version text: no VERSION section and no version option.
inline constexpr const char* kNoVersionHelpScreen =
    "NAME:\n"
    "   kestrel-vitrine - My new and improved portfolio\n"
    "\n"
    "USAGE:\n"
    "   kestrel-vitrine [global options] command [command options] \n"
    "\n"
    "AUTHOR:\n"
    "   kestrel-vitrine maintainers <maintainers@kestrel-vitrine.invalid>\n"
    "\n"
    "COMMANDS:\n"
    "   help, h  Shows a list of commands or help for one command\n"
    "\n"
    "GLOBAL OPTIONS:\n"
    "   --config value     \n"
    "   --port value       Port number (default: 8080) [$EXPOSE_PORT]\n"
    "   --log.level value  Log level (default: \"info\")\n"
    "   --address value    address (default: \"0.0.0.0\")\n"
    "   --profile          Activates Profiling support via 'kestrel-vitrine runtime profiler' (default: false)\n"
    "   --help, -h         show help\n";

// Lists the help option alone, so the description column sits closer to the names than in the full
// screens: after 15 characters instead of 22. It holds no version text and so does not depend on
// the version given.
inline constexpr const char* kHelpCommandScreen =
    "NAME:\n"
    "   kestrel-vitrine help - Shows a list of commands or help for one command\n"
    "\n"
    "USAGE:\n"
    "   kestrel-vitrine help [command options] [command]\n"
    "\n"
    "OPTIONS:\n"
    "   --help, -h  show help\n";
// clang-format on

}  // namespace kv::cli::testing_app
