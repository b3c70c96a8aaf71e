// The entry point: the application description of kestrel-vitrine, its run over the process
// arguments, and the way the process ends.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/kestrel-vitrine/app.h"
#include "cmd/kestrel-vitrine/panic.h"
#include "pkg/base/process_control.h"
#include "pkg/base/service_manager.h"
#include "pkg/cli/application.h"
#include "pkg/cli/program_options.h"
#include "pkg/config/config_source.h"
#include "pkg/utils/logger.h"

namespace kv::app {
namespace {

cli::Application Describe() {
  cli::Application app = cli::program::Description(KV_VERSION);
  app.before = [](cli::FlagValues& values) {
    return config::ApplyConfigDocument(values, cli::program::Options(), cli::program::kConfig);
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
  Result<PassedListener> listener = PassedListener();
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

void KeepProcessStart(int argc, char** argv, Result<PassedListener> passed_listener) {
  Kept().argc = argc;
  Kept().argv = argv;
  Kept().listener = std::move(passed_listener);
}

Result<PassedListener> TakeKeptListener() { return std::exchange(Kept().listener, PassedListener()); }

Error CheckSettingsAgain() {
  cli::Application app = Describe();
  // Everything a start checks before it serves, without serving.
  app.action = [](cli::FlagValues& values) -> Error {
    const Result<utils::LogLevel> level = utils::ParseLevel(values.Text(cli::program::kLogLevel));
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

Error ExecuteAgain(int listener, bool own) { return ExecuteSelfWithListener(listener, own, Kept().argv); }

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
