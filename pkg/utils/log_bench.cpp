// Figures for the logger's hot paths: the cost of a record in each form, of a record below the
// threshold, and the heap allocations each makes once the line buffer is warm.
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "pkg/base/unique_fd.h"
#include "pkg/utils/logger.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

// Replaces the program's global allocation function, so allocations made through new, including
// those inside std::string, are counted. Direct malloc calls are not.
void* operator new(size_t size) {
  ++g_allocations;
  if (void* block = std::malloc(size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
// Both forms of delete must use free, because the blocks come from malloc.
void operator delete(void* block, size_t) noexcept { std::free(block); }

namespace kv::utils {
namespace {

constexpr int kRecords = 200000;

void Measure(const char* name, ProcessLogger& logger, LogLevel level, const LogFields& fields, int records) {
  // Taken just before the loop, so only the difference is reported and earlier set-up allocations
  // stay out.
  const long allocations_before = g_allocations;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < records; ++i) logger.Log(level, "net.listen", fields);
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  std::printf("log_bench: %-16s %8d records  %8.1f ns/record  %ld allocations\n", name, records,
              spent.count() / records, g_allocations - allocations_before);
}

int Run() {
  UniqueFd sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!sink.valid()) return 1;
  // Built once, outside the timed loops, so the figures leave out the cost of making the fields.
  const LogFields fields{
      {"package", std::string("kestrel-vitrine")},
      {"method", std::string("runApp")},
      {"error", LogErrorValue{Error::Failure("listen tcp 0.0.0.0:8080: bind: address already in use")}}};
  ProcessLogger key_value(kDebugLevel, {.fd = sink.get(), .form = LogForm::kKeyValue});
  ProcessLogger coloured(kDebugLevel, {.fd = sink.get(), .form = LogForm::kColoured});
  ProcessLogger quiet(kInfoLevel, {.fd = sink.get(), .form = LogForm::kKeyValue});
  // One unmeasured record through each writing logger lets its buffer grow before counting starts.
  key_value.Log(kErrorLevel, "warm-up", fields);
  coloured.Log(kErrorLevel, "warm-up", fields);
  Measure("key=value", key_value, kErrorLevel, fields, kRecords);
  Measure("coloured", coloured, kErrorLevel, fields, kRecords);
  // Debug records fall below this logger's info threshold. Ten times the count, 2,000,000 records,
  // gives such a short operation a longer run to average over.
  Measure("below-threshold", quiet, kDebugLevel, fields, kRecords * 10);
  std::printf("log_bench: done (3 cases, output to /dev/null)\n");
  return 0;
}

}  // namespace
}  // namespace kv::utils

int main() { return kv::utils::Run(); }
