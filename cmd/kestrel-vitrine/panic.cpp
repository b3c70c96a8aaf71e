#include "cmd/kestrel-vitrine/panic.h"

#include <execinfo.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/profiling/profiler/symbolizer.h"
#include "pkg/utils/bounded_write.h"
#include "pkg/utils/journal_stream.h"

namespace kv::app {
namespace {

// A reader that takes nothing for this long is stuck: the process ends all the same rather than
// hang at its start. Longer than a record's wait, as the stack is many lines at once.
constexpr auto kStderrWait = std::chrono::seconds(1);

void WriteAll(int fd, std::string_view text) {
  // A broken or stuck standard error leaves nothing sensible to do.
  [[maybe_unused]] const utils::BoundedWrite ignored =
      utils::WriteBefore(fd, text, std::chrono::steady_clock::now() + kStderrWait);
}

// "function at file:line", as much of it as is known; "?" when nothing is. The function is the
// one the machine code belongs to, the line the innermost one at `pc`.
std::string Describe(uintptr_t pc) {
  const profiling::Symbol symbol = profiling::Symbolize(pc);
  if (symbol.module.empty()) return "?";
  std::string text;
  if (!symbol.frames.empty() && !symbol.frames.back().function.empty()) {
    text = symbol.frames.back().function;
  } else {
    text = "in " + symbol.module;
  }
  if (!symbol.frames.empty() && !symbol.frames.front().file.empty()) {
    text += " at " + symbol.frames.front().file + ":" + std::to_string(symbol.frames.front().line);
  }
  return text;
}

std::string Stack() {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  std::string text = "\nmain thread [running]:\n";
  for (int i = 0; i < count; ++i) {
    const auto address = reinterpret_cast<uintptr_t>(frames[i]);
    // A return address points after the call; the byte before it belongs to the calling line.
    const uintptr_t lookup = i == 0 ? address : address - 1;
    char head[48];
    std::snprintf(head, sizeof head, "#%-2d 0x%016" PRIxPTR " ", i, address);
    text += head + Describe(lookup) + "\n";
  }
  return text;
}

}  // namespace

void PanicExit(const Error& error) {
  std::fflush(stdout);
  const std::string text = "panic: " + std::string(error.message()) + "\n" + Stack();
  // In the journal every line of it, the message's own included, is critical: the start failed.
  WriteAll(STDERR_FILENO, utils::IsJournalStream(STDERR_FILENO)
                              ? utils::WithPriorityOnEachLine(text, utils::kCriticalPriority)
                              : text);
  std::_Exit(2);
}

}  // namespace kv::app
