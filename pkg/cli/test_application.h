// Test helper: the program's own description (pkg/cli/program_options.h) and the help screens
// it must show, read from the golden files in testdata/ that the end-to-end tests compare with
// too.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "pkg/cli/application.h"
#include "pkg/cli/program_options.h"

namespace kv::cli::testing_app {

inline Application PortfolioApp(std::string version = "develop") {
  return program::Description(std::move(version));
}

inline std::string Golden(std::string_view file) {
  std::ifstream in(std::string(KV_CLI_TESTDATA) + "/" + std::string(file), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string Without(std::string text, std::string_view piece) {
  const size_t at = text.find(piece);
  return at == std::string::npos ? text : text.erase(at, piece.size());
}

// The help screen the program shows with the version text "develop".
inline const std::string kDevelopHelpScreen = Golden("help_screen.txt");
// The same without a version text: no VERSION section and no version option.
inline const std::string kNoVersionHelpScreen = Without(
    Without(kDevelopHelpScreen, "VERSION:\n   develop\n\n"), "   --version, -v      print the version\n");
// The help command's own screen ("help help").
inline const std::string kHelpCommandScreen = Golden("help_command_screen.txt");

}  // namespace kv::cli::testing_app
