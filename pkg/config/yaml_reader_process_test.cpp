#include "pkg/config/yaml_reader_process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kv::config {
namespace {

// Every event and field as text, to the first document's end or the first failure.
template <typename Reader>
std::string Transcript(std::string_view bytes) {
  Reader reader(bytes);
  std::string seen;
  YamlEvent event;
  do {
    if (Error error = reader.Next(event)) return seen + "error: " + std::string(error.message());
    seen += std::to_string(static_cast<int>(event.type)) + " " + std::to_string(event.line) + " [" +
            std::string(event.text) + "] plain=" + std::to_string(event.plain) +
            " tagged=" + std::to_string(event.tagged) + " [" + std::string(event.tag) + "] [" +
            std::string(event.anchor) + "]\n";
  } while (event.type != YamlEventType::kDocumentEnd && event.type != YamlEventType::kStreamEnd);
  return seen;
}

TEST(IsolatedYamlEvents, HandsOverWhatTheReaderReads) {
  for (const char* document : {"a: &x 1\n---\nb: 2\n", "", "# only\n", "k: !!int \"7\"\nl: [*x]\n",
                               "m: |\n  text\n  more\nn: 'q'\n", "a: [\n", "a: 1\nb: \xff\n"}) {
    EXPECT_EQ(Transcript<IsolatedYamlEvents>(document), Transcript<YamlEventReader>(document)) << document;
  }
  const std::string large(1 << 20, 'x');  // one scalar larger than the pipe and the read buffer
  EXPECT_EQ(Transcript<IsolatedYamlEvents>("k: " + large), Transcript<YamlEventReader>("k: " + large));
}

// A fault in the reader (here: bytes the child cannot read, as a wild pointer of the library
// would be) ends the child by its signal, and the caller gets an error instead.
TEST(IsolatedYamlEvents, AFaultInTheReaderIsAnError) {
  const std::string_view unreadable(reinterpret_cast<const char*>(uintptr_t{16}), 64);
  IsolatedYamlEvents reader(unreadable);
  YamlEvent event;
  const Error error = reader.Next(event);
  EXPECT_EQ(error.message(), "yaml: the YAML reader failed on this document (signal 11)");
  EXPECT_EQ(reader.Next(event).message(), error.message());
}

}  // namespace
}  // namespace kv::config
