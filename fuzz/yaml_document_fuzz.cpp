// Reads arbitrary bytes as a configuration document, exactly as the start does (decoding UTF-16
// and UTF-32, the YAML library in its child process), and looks up every file-backed option in
// what comes out. A crash, a leak or an unbounded run (alias or merge blow-up, deep nesting) is a
// finding; an error result is not, nor is a fault of the library that its child reports as one.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "pkg/cli/program_options.h"
#include "pkg/config/option_lookup.h"
#include "pkg/config/yaml_document.h"

// libfyaml 0.7.12 loses a 4 KiB text buffer when asked for the text of some single-quoted
// scalars made of escaped quotes; one such buffer per load costs a start nothing, so the
// library's own leaks are passed over (only those: a leak of ours has no libfyaml frame).
extern "C" const char* __lsan_default_suppressions() { return "leak:libfyaml.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const kv::Result<kv::config::YamlDocument> document = kv::config::ParseYamlDocument(bytes);
  if (!document.ok()) return 0;
  if (document->top().kind() != kv::config::ValueKind::kMapping) __builtin_trap();
  for (const std::string_view name : kv::cli::program::FileBackedNames()) {
    const std::optional<kv::config::YamlNode> value = kv::config::LookupOption(*document, name);
    if (value && (value->height() < 1 || value->height() > kv::config::kMaxNodeHeight)) __builtin_trap();
    if (value) (void)value->scalar();
  }
  return 0;
}
