// The resident peak of reading a large document stays within a small multiple of its size. Each
// case runs in a child process of its own, so that the peak (VmHWM) belongs to that case alone.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "pkg/config/yaml_document.h"

namespace kv::config {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The sanitizer's shadow memory and quarantine make resident figures meaningless, and its speed
// makes large documents slow: the documents are smaller there and only their outcome is checked.
constexpr size_t kDocumentBytes = kSanitized ? size_t{2} << 20 : size_t{12} << 20;
constexpr long kAllowanceKiB = 8 * 1024;

long PeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct Figures {
  long before_kib = 0;  // peak once the document's bytes exist, before reading them
  long after_kib = 0;
  long reader_kib = 0;  // the peak of the child process the document is read in
  size_t bytes = 0;
  bool ok = false;
  char outcome[120] = {};
};

// Builds the document with `make` and reads it in a child process.
Figures MeasureInChild(const std::function<std::string()>& make) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    Figures figures;
    const std::string document = make();
    figures.bytes = document.size();
    figures.before_kib = PeakKiB();
    {
      const Result<YamlDocument> parsed = ParseYamlDocument(document);
      figures.ok = parsed.ok();
      std::snprintf(figures.outcome, sizeof figures.outcome, "%s",
                    parsed.ok() ? "ok" : std::string(parsed.error().message()).c_str());
      figures.after_kib = PeakKiB();
      rusage children{};
      if (::getrusage(RUSAGE_CHILDREN, &children) == 0) figures.reader_kib = children.ru_maxrss;
    }
    const ssize_t written = ::write(fds[1], &figures, sizeof figures);
    ::_exit(written == sizeof figures ? 0 : 1);
  }
  ::close(fds[1]);
  Figures figures;
  const ssize_t got = ::read(fds[0], &figures, sizeof figures);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (got != sizeof figures || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return figures;
}

std::string Repeat(const std::string& head, size_t bytes, const std::function<std::string(size_t)>& line,
                   const std::string& tail) {
  std::string document = head;
  document.reserve(bytes + tail.size() + 64);
  for (size_t i = 0; document.size() < bytes; ++i) document += line(i);
  document += tail;
  return document;
}

TEST(YamlDocumentMemory, PeakStaysWithinTenTimesTheDocumentPlusAFewMegabytes) {
  const struct {
    const char* name;
    std::function<std::string()> make;
    const char* outcome;  // the start of the expected outcome
  } cases[] = {
      {"a sequence of '- 1' lines",
       [] {
         return Repeat(
             "", kDocumentBytes, [](size_t) { return std::string("- 1\n"); }, "");
       },
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into mapping"},
      {"a top mapping of distinct keys",
       [] {
         return Repeat(
             "", kDocumentBytes, [](size_t i) { return "key" + std::to_string(i) + ": 1\n"; }, "");
       },
       "ok"},
      {"a long flow sequence under one key",
       [] {
         return Repeat(
             "list: [", kDocumentBytes, [](size_t) { return std::string("1,"); }, "1]\n");
       },
       "ok"},
      {"a long flow sequence under one key, in UTF-16",
       [] {
         std::string wide;
         for (const char c : Repeat(
                  "list: [", kDocumentBytes / 2, [](size_t) { return std::string("1,"); }, "1]\n")) {
           wide += c;
           wide += '\0';
         }
         return wide;
       },
       "ok"},
      {"a sequence of small mappings under one key",
       [] {
         return Repeat(
             "list:\n", kDocumentBytes, [](size_t) { return std::string("- {a: 1}\n"); }, "");
       },
       "ok"},
  };
  for (const auto& c : cases) {
    const Figures figures = MeasureInChild(c.make);
    ASSERT_GT(figures.bytes, 0u) << c.name << ": the child failed";
    EXPECT_EQ(std::string(figures.outcome).rfind(c.outcome, 0), 0u) << c.name << ": " << figures.outcome;
    const long document_kib = static_cast<long>(figures.bytes / 1024);
    const long peak_kib = figures.after_kib;
    std::printf(
        "memory: %s: %ld KiB document, resident peak %ld KiB (%.1f times), %ld KiB before reading, "
        "reader process %ld KiB (%.1f times, mostly pages shared with its parent)%s\n",
        c.name, document_kib, peak_kib, static_cast<double>(peak_kib) / static_cast<double>(document_kib),
        figures.before_kib, figures.reader_kib,
        static_cast<double>(figures.reader_kib) / static_cast<double>(document_kib),
        kSanitized ? " (sanitizer build: figures not checked)" : "");
    if (!kSanitized) {
      EXPECT_LT(peak_kib, 10 * document_kib + kAllowanceKiB) << c.name;
      EXPECT_GT(figures.reader_kib, 0) << c.name;
      EXPECT_LT(figures.reader_kib, 10 * document_kib + kAllowanceKiB) << c.name;
    }
  }
}

}  // namespace
}  // namespace kv::config
