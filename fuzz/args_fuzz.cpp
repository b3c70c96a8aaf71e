// Feeds arbitrary argument vectors to the command-line engine. The input is split at NUL bytes
// into arguments; an input starting with "E=" takes its first argument as EXPOSE_PORT's value.
// The engine returns its texts, so nothing is printed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/cli/application.h"
#include "pkg/cli/program_options.h"

namespace {

kv::cli::Application FuzzApp() {
  namespace program = kv::cli::program;
  kv::cli::Application app = program::Description("develop");
  app.before = [](kv::cli::FlagValues& values) {
    return values.Assign(program::kAddress, values.Text(program::kLogLevel));
  };
  app.action = [](kv::cli::FlagValues& values) {
    // Values read back must already be in their kept form.
    if (values.Text(program::kPort) != std::to_string(values.Integer(program::kPort))) __builtin_trap();
    return kv::Error();
  };
  return app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kv::cli::Application app = FuzzApp();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> expose_port;
  std::vector<std::string> argv{"kestrel-vitrine"};
  const bool with_env = input.starts_with("E=");
  if (with_env) input.remove_prefix(2);
  while (!input.empty()) {
    const size_t end = input.find('\0');
    const std::string_view arg = input.substr(0, end);
    if (with_env && !expose_port) {
      expose_port = std::string(arg);
    } else {
      argv.emplace_back(arg);
    }
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  const kv::cli::RunOutcome outcome = kv::cli::Run(app, argv, [&](std::string_view) { return expose_port; });
  // A failed run always says why; an unknown help topic always ends with status 3.
  if (outcome.error && outcome.error.message().empty()) __builtin_trap();
  if (outcome.exit_status == 3 && !outcome.standard_error.starts_with("No help topic for '"))
    __builtin_trap();
  return 0;
}
