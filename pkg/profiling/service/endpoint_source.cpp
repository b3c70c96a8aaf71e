/*
 * Connects the ProfilerSource interface to the process-wide profiler functions and to the kernel's
 * record of the command line. One Runtime object stands behind both public functions; the only
 * state it holds itself is the redactor, which SetCommandLineRedactor stores and ShownCommandLine
 * loads on each call. The command line is read afresh each time, so a newly set redactor takes
 * effect with the next call.
 */
#include "pkg/profiling/service/endpoint_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "pkg/base/unique_fd.h"
#include "pkg/profiling/profiler/profiler.h"

namespace kv::profiling {
namespace {

// Files under /proc do not report a useful size, so this reads until read returns 0. Appending by
// length keeps the NUL bytes that separate arguments.
Result<std::string> ReadWholeFile(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return ErrnoError(std::string("open ") + path, errno);
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(std::string("read ") + path, errno);
    }
    text.append(chunk, static_cast<size_t>(n));
  }
}

class Runtime final : public ProfilerSource {
 public:
  std::vector<std::string> ProfileNames() override { return NamedProfileNames(); }
  bool IsProfile(std::string_view name) override { return IsNamedProfile(name); }
  int64_t ProfileCount(std::string_view name) override { return NamedProfileCount(name); }
  std::string ProfileDescription(std::string_view name) override {
    return std::string(NamedProfileDescription(name));
  }
  Result<Profile> TakeProfile(std::string_view name) override { return TakeNamedProfile(name); }
  Result<std::string> ProfileText(std::string_view name, int debug) override {
    return NamedProfileText(name, debug);
  }
  // The profiling:: qualifier is needed here and in the forwarders below: without it the name
  // would find this member function, which would call itself without end.
  void ReleaseFreeMemory() override { profiling::ReleaseFreeMemory(); }
  Error StartCpuProfile() override { return profiling::StartCpuProfile(); }
  Profile StopCpuProfile() override { return profiling::StopCpuProfile(); }
  Error StartTrace() override { return profiling::StartTrace(); }
  std::string StopTrace() override { return profiling::StopTrace(); }
  std::string Encode(const Profile& profile) override { return EncodePprof(profile); }
  Result<Profile> Subtract(const Profile& after, const Profile& before) override {
    return SubtractProfile(after, before);
  }
  std::optional<std::string> FunctionNameAt(uint64_t address) override {
    return profiling::FunctionNameAt(address);
  }
  Result<std::string> ShownCommandLine() override {
    Result<std::string> raw = ReadWholeFile("/proc/self/cmdline");
    if (!raw.ok()) return raw;
    // The acquire load pairs with the release store in SetCommandLineRedactor, so a thread that
    // sees the new pointer also sees what was written before it was set.
    return RedactCommandLine(*raw, redact.load(std::memory_order_acquire));
  }

  std::atomic<ValueRedactor> redact{nullptr};
};

Runtime& TheRuntime() {
  static Runtime runtime;
  return runtime;
}

}  // namespace

ProfilerSource& RuntimeProfilerSource() { return TheRuntime(); }

void SetCommandLineRedactor(ValueRedactor redact) {
  TheRuntime().redact.store(redact, std::memory_order_release);
}

}  // namespace kv::profiling
