/*
 * Holds the program's option table and derives from it the names a configuration document may
 * supply and the application description. Options builds the table on its first call, and the
 * other two functions read it through that call.
 */
#include "pkg/cli/program_options.h"

#include <utility>

namespace kv::cli::program {

const std::vector<Option>& Options() {
  // Initialisation of a local static runs once, even with concurrent first calls.
  static const std::vector<Option> options = {
      MakeOption(std::string(kConfig), OptionKind::kText, "", ""),
      MakeOption(std::string(kPort), OptionKind::kInteger, "Port number", "8080", {"EXPOSE_PORT"}, true),
      MakeOption(std::string(kLogLevel), OptionKind::kText, "Log level", std::string(kDefaultLogLevel), {},
                 true),
      MakeOption(std::string(kAddress), OptionKind::kText, "address", "0.0.0.0", {}, true),
      MakeOption(std::string(kProfile), OptionKind::kBoolean,
                 "Activates Profiling support via 'kestrel-vitrine runtime profiler'", "false", {}, true),
  };
  return options;
}

std::vector<std::string_view> FileBackedNames() {
  std::vector<std::string_view> names;
  for (const Option& option : Options()) {
    // The view points into the static table's own string, so it outlives this function. "config"
    // is left out because its row keeps file_backed false.
    if (option.file_backed) names.push_back(option.name);
  }
  return names;
}

Application Description(std::string version) {
  Application app;
  app.name = "kestrel-vitrine";
  app.usage = "My new and improved portfolio";
  app.version = std::move(version);
  app.authors = {{"kestrel-vitrine maintainers", "maintainers@kestrel-vitrine.invalid"}};
  // This is a copy, so changing app.options leaves the shared table alone.
  app.options = Options();
  return app;
}

}  // namespace kv::cli::program
