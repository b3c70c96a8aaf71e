#include "cmd/kestrel-vitrine/panic.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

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

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                    &std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

// Looks addresses up in the modules mapped into this process, using their DWARF data.
class Symbolizer {
 public:
  Symbolizer() {
    callbacks_.find_elf = dwfl_linux_proc_find_elf;
    callbacks_.find_debuginfo = dwfl_standard_find_debuginfo;
    callbacks_.debuginfo_path = &debuginfo_path_;
    dwfl_ = dwfl_begin(&callbacks_);
    if (dwfl_ == nullptr) return;
    if (dwfl_linux_proc_report(dwfl_, getpid()) != 0 || dwfl_report_end(dwfl_, nullptr, nullptr) != 0) {
      dwfl_end(dwfl_);
      dwfl_ = nullptr;
    }
  }
  ~Symbolizer() {
    if (dwfl_ != nullptr) dwfl_end(dwfl_);
  }
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  // "function at file:line", as much of it as is known; "?" when nothing is.
  std::string Describe(uintptr_t pc) const {
    if (dwfl_ == nullptr) return "?";
    Dwfl_Module* module = dwfl_addrmodule(dwfl_, pc);
    if (module == nullptr) return "?";
    std::string text;
    if (const char* function = dwfl_module_addrname(module, pc)) {
      text = Demangle(function);
    } else {
      const char* module_name =
          dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
      text = module_name != nullptr ? std::string("in ") + module_name : "?";
    }
    if (Dwfl_Line* line = dwfl_module_getsrc(module, pc)) {
      int line_number = 0;
      if (const char* file = dwfl_lineinfo(line, nullptr, &line_number, nullptr, nullptr, nullptr)) {
        text += " at " + std::string(file) + ":" + std::to_string(line_number);
      }
    }
    return text;
  }

 private:
  char* debuginfo_path_ = nullptr;
  Dwfl_Callbacks callbacks_{};
  Dwfl* dwfl_ = nullptr;
};

std::string Stack() {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  const Symbolizer symbolizer;
  std::string text = "\nmain thread [running]:\n";
  for (int i = 0; i < count; ++i) {
    const auto address = reinterpret_cast<uintptr_t>(frames[i]);
    // A return address points after the call; the byte before it belongs to the calling line.
    const uintptr_t lookup = i == 0 ? address : address - 1;
    char head[48];
    std::snprintf(head, sizeof head, "#%-2d 0x%016" PRIxPTR " ", i, address);
    text += head + symbolizer.Describe(lookup) + "\n";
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
