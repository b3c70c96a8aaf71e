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
#include "pkg/cli/application.h"
#include "pkg/cli/program_options.h"
#include "pkg/config/config_source.h"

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

}  // namespace kv::app

int main(int argc, char** argv) {
  // Before anything is opened: a descriptor the process was started without would otherwise be
  // taken by the first thing opened (the listener as standard input, a pipe as standard output).
  kv::GuardStandardDescriptors();
  // A log reader that goes away makes a record's write fail, which the logger reports; it must
  // not end the process.
  kv::IgnoreBrokenPipes();
  kv::KeepDebugInformationLocal();
  const std::vector<std::string> args(argv, argv + argc);
  const kv::cli::RunOutcome outcome = kv::cli::Run(kv::app::Describe(), args, kv::app::LookupEnvironment);
  kv::app::WriteText(stdout, outcome.standard_output);
  if (outcome.error) kv::app::PanicExit(outcome.error);
  kv::app::WriteText(stderr, outcome.standard_error);
  return outcome.exit_status;
}
