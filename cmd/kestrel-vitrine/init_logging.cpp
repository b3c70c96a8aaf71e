#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "cmd/kestrel-vitrine/app.h"
#include "pkg/cli/program_options.h"
#include "pkg/utils/bounded_write.h"
#include "pkg/utils/journal_stream.h"
#include "pkg/utils/logger.h"

namespace kv::app {
namespace {

// An unknown level name is refused before anything is served: running with a threshold nobody
// asked for would hide every record, fatal ones included.
[[noreturn]] void RefuseLevel(const Error& error) {
  std::string line;
  if (utils::IsJournalStream(STDERR_FILENO)) utils::AppendPriorityPrefix(line, utils::kCriticalPriority);
  line += kProgramName;
  line += ": log.level: ";
  line += error.message();
  line += '\n';
  // A stuck standard error delays the refusal by a record's wait at most, never hangs it.
  [[maybe_unused]] const utils::BoundedWrite ignored =
      utils::WriteBefore(STDERR_FILENO, line, std::chrono::steady_clock::now() + utils::kLogWriteWait);
  std::exit(2);
}

}  // namespace

void initLogging(const cli::FlagValues& c) {
  const Result<utils::LogLevel> level = utils::ParseLevel(c.Text(cli::program::kLogLevel));
  if (!level.ok()) RefuseLevel(level.error());
  utils::NewLogger(*level);
  utils::Logger->Log(utils::kDebugLevel, "logger setup", {{"log-level", utils::LogLevelValue{*level}}});
}

}  // namespace kv::app
