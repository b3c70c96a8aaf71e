#include "cmd/kestrel-vitrine/panic.h"

#include <execinfo.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/profiling/profiler/symbolizer.h"
#include "pkg/utils/journal_stream.h"

namespace kv::app {
namespace {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;  // nothing sensible is left to do with a broken standard error
    text.remove_prefix(static_cast<size_t>(n));
  }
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
