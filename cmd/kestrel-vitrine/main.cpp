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
#include "pkg/base/process_control.h"
#include "pkg/base/service_manager.h"
#include "pkg/cli/application.h"
#include "pkg/cli/option.h"
#include "pkg/config/config_source.h"
#include "pkg/utils/logger.h"

namespace kv::app {
namespace {

using cli::MakeOption;
using cli::Option;
using cli::OptionKind;

// The option table: the one list that registration, the environment fallback, the help screen
// and the configuration document all read. The default level is the logger's own name for its
// information level.
const std::vector<Option>& Options() {
  static const std::string profile_usage =
      "Activates Profiling support via 'kestrel-vitrine runtime profiler'";
  static const std::vector<Option> options = {
      MakeOption("config", OptionKind::kText, "", ""),
      MakeOption("port", OptionKind::kInteger, "Port number", "8080", {"EXPOSE_PORT"}, true),
      MakeOption("log.level", OptionKind::kText, "Log level",
                 std::string(utils::LevelName(utils::kInfoLevel)), {}, true),
      MakeOption("address", OptionKind::kText, "address", "0.0.0.0", {}, true),
      MakeOption("profile", OptionKind::kBoolean, profile_usage, "false", {}, true),
  };
  return options;
}

cli::Application Describe() {
  cli::Application app;
  app.name = std::string(kProgramName);
  app.usage = "My new and improved portfolio";
  app.version = KV_VERSION;
  app.authors = {{"kestrel-vitrine maintainers", "maintainers@kestrel-vitrine.invalid"}};
  app.options = Options();
  app.before = [](cli::FlagValues& values) {
    return config::ApplyConfigDocument(values, Options(), "config");
  };
  app.action = initApp;
  return app;
}

std::optional<std::string> LookupEnvironment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

struct ProcessStart {
  int argc = 0;
  char** argv = nullptr;
  Result<UniqueFd> listener = UniqueFd();
};

ProcessStart& Kept() {
  static ProcessStart start;
  return start;
}

void WriteText(std::FILE* stream, const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

Error initApp(cli::FlagValues& c) {
  initLogging(c);
  runApp(c);  // serves until the process ends
}

void KeepProcessStart(int argc, char** argv, Result<UniqueFd> passed_listener) {
  Kept().argc = argc;
  Kept().argv = argv;
  Kept().listener = std::move(passed_listener);
}

Result<UniqueFd> TakeKeptListener() { return std::exchange(Kept().listener, UniqueFd()); }

Error CheckSettingsAgain() {
  cli::Application app = Describe();
  // Everything a start checks before it serves, without serving.
  app.action = [](cli::FlagValues& values) -> Error {
    const Result<utils::LogLevel> level = utils::ParseLevel(values.Text("log.level"));
    if (!level.ok()) return Error::Failure("log.level: " + std::string(level.error().message()));
    return Error();
  };
  const std::vector<std::string> args(Kept().argv, Kept().argv + Kept().argc);
  const cli::RunOutcome outcome = cli::Run(app, args, LookupEnvironment);
  if (outcome.error) return outcome.error;
  if (outcome.exit_status != 0 || !outcome.standard_output.empty()) {
    return Error::Failure("the arguments no longer start the server");
  }
  return Error();
}

Error ExecuteAgain(int listener) { return ExecuteSelfWithListener(listener, Kept().argv); }

}  // namespace kv::app

int main(int argc, char** argv) {
  // Before anything is opened: a descriptor the process was started without would otherwise be
  // taken by the first thing opened (the listener as standard input, a pipe as standard output).
  kv::GuardStandardDescriptors();
  // A log reader that goes away makes a record's write fail, which the logger reports; it must
  // not end the process.
  kv::IgnoreBrokenPipes();
  kv::KeepDebugInformationLocal();
  // Before any thread exists: taking the hand-over changes the environment.
  kv::app::KeepProcessStart(argc, argv, kv::TakePassedListener());
  const std::vector<std::string> args(argv, argv + argc);
  const kv::cli::RunOutcome outcome = kv::cli::Run(kv::app::Describe(), args, kv::app::LookupEnvironment);
  kv::app::WriteText(stdout, outcome.standard_output);
  if (outcome.error) kv::app::PanicExit(outcome.error);
  kv::app::WriteText(stderr, outcome.standard_error);
  return outcome.exit_status;
}
