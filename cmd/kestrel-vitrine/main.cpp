// The entry point: the application description of kestrel-vitrine, its run over the process
// arguments, and the way the process ends.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kestrel-vitrine/app.h"
#include "cmd/kestrel-vitrine/panic.h"
#include "pkg/cli/application.h"
#include "pkg/cli/option.h"
#include "pkg/config/config_source.h"

namespace kv::app {
namespace {

using cli::MakeOption;
using cli::Option;
using cli::OptionKind;

// The name the process logger gives its information level; kept equal to the logger's level
// names until the entry point links the logger and reads it from there.
constexpr std::string_view kInfoLevelName = "info";

// The option table: the one list that registration, the environment fallback, the help screen
// and the configuration document all read.
std::vector<Option> Options() {
  const std::string profile_usage = "Activates Profiling support via 'kestrel-vitrine runtime profiler'";
  return {
      MakeOption("config", OptionKind::kText, "", ""),
      MakeOption("port", OptionKind::kInteger, "Port number", "8080", {"EXPOSE_PORT"}, true),
      MakeOption("log.level", OptionKind::kText, "Log level", std::string(kInfoLevelName), {}, true),
      MakeOption("address", OptionKind::kText, "address", "0.0.0.0", {}, true),
      MakeOption("profile", OptionKind::kBoolean, profile_usage, "false", {}, true),
  };
}

cli::Application Describe() {
  cli::Application app;
  app.name = std::string(kProgramName);
  app.usage = "My new and improved portfolio";
  app.version = KV_VERSION;
  app.authors = {{"kestrel-vitrine maintainers", "maintainers@kestrel-vitrine.invalid"}};
  app.options = Options();
  app.before = [options = app.options](cli::FlagValues& values) {
    return config::ApplyConfigDocument(values, options, "config");
  };
  app.action = initApp;
  return app;
}

std::optional<std::string> LookupEnvironment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void WriteText(std::FILE* stream, const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

Error initApp(cli::FlagValues& c) {
  initLogging(c);
  runApp(c);
}

}  // namespace kv::app

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const kv::cli::RunOutcome outcome = kv::cli::Run(kv::app::Describe(), args, kv::app::LookupEnvironment);
  kv::app::WriteText(stdout, outcome.standard_output);
  if (outcome.error) kv::app::PanicExit(outcome.error);
  kv::app::WriteText(stderr, outcome.standard_error);
  return outcome.exit_status;
}
