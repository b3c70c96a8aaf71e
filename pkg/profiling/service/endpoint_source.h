// What the profiling endpoints need from the outside world, behind two small interfaces: the
// process profiler (ProfilerSource) and the connection of the request being answered
// (ClientWatch). The service passes the real ones; tests pass fakes.
//
// RuntimeProfilerSource() is process-wide and safe to use from any thread, as the profiler is. A
// ClientWatch belongs to one connection and is used by that connection's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/profiling/format/profile.h"
#include "pkg/profiling/service/command_line.h"

namespace kv::profiling {

class ProfilerSource {
 public:
  virtual ~ProfilerSource() = default;

  // The named profiles, sorted by name.
  virtual std::vector<std::string> ProfileNames() = 0;
  virtual bool IsProfile(std::string_view name) = 0;
  virtual int64_t ProfileCount(std::string_view name) = 0;
  virtual std::string ProfileDescription(std::string_view name) = 0;
  virtual Result<Profile> TakeProfile(std::string_view name) = 0;
  virtual Result<std::string> ProfileText(std::string_view name, int debug) = 0;
  virtual void ReleaseFreeMemory() = 0;

  // At most one CPU profile and one trace at a time; a second start fails with the reason.
  virtual Error StartCpuProfile() = 0;
  virtual Profile StopCpuProfile() = 0;
  virtual Error StartTrace() = 0;
  virtual std::string StopTrace() = 0;

  // The profile model's pprof encoding and delta (profile.h).
  virtual std::string Encode(const Profile& profile) = 0;
  virtual Result<Profile> Subtract(const Profile& after, const Profile& before) = 0;

  virtual std::optional<std::string> FunctionNameAt(uint64_t address) = 0;
  // The process's arguments, each followed by a NUL byte, with secrets hidden.
  virtual Result<std::string> ShownCommandLine() = 0;
};

// The profiler of this process (profiler.h) and /proc/self/cmdline, passed through the redactor
// of SetCommandLineRedactor.
ProfilerSource& RuntimeProfilerSource();

// How RuntimeProfilerSource shows the command line (RedactCommandLine); none: as it is.
void SetCommandLineRedactor(ValueRedactor redact);

class ClientWatch {
 public:
  virtual ~ClientWatch() = default;
  // Waits `duration`, or less when the client goes away; the early end is returned as the error
  // that cancelled the request.
  virtual Error Wait(std::chrono::nanoseconds duration) = 0;
};

}  // namespace kv::profiling
