// Test doubles for the profiling endpoints: a scripted profiler and a client whose waits return
// at once. For tests only; single-threaded.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/profiling/service/endpoint_source.h"

namespace kv::profiling::testing {

// A test sets the public fields first, the endpoint code then calls the overrides, and the test
// reads the counters afterwards. Each snapshot carries its name and number in its comments, and
// Encode prints those comments, so a response body shows which snapshots went into it and in what
// order. The start methods look at the busy flags but never set them; a second start therefore
// succeeds unless the test has set the flag itself.
class FakeProfiler final : public ProfilerSource {
 public:
  std::vector<std::string> names = {"allocs", "block", "heap", "mutex", "threadcreate", "threads"};
  std::map<std::string, int64_t> counts;
  int takes_before_failure = -1;  // TakeProfile fails once this many have succeeded (-1: never)
  bool subtract_fails = false;
  bool cpu_busy = false;
  bool trace_busy = false;
  // Keys are start addresses; FunctionNameAt gives each function a fixed length.
  std::map<uint64_t, std::string> functions;
  // The length 15 keeps both NULs, which a plain literal conversion would cut at the first.
  std::string command_line = std::string("prog\0--profile\0", 15);

  // Counts successful snapshots only; a failing TakeProfile leaves it unchanged.
  int takes = 0;
  int releases = 0;
  std::vector<int> text_debug_levels;
  int cpu_stops = 0;
  int trace_stops = 0;

  std::vector<std::string> ProfileNames() override { return names; }
  bool IsProfile(std::string_view name) override {
    for (const std::string& known : names) {
      if (known == name) return true;
    }
    return false;
  }
  // Indexing the map adds a zero entry for a name not yet in it, so profiles without a scripted
  // count report 0.
  int64_t ProfileCount(std::string_view name) override { return counts[std::string(name)]; }
  std::string ProfileDescription(std::string_view name) override { return "about " + std::string(name); }
  Result<Profile> TakeProfile(std::string_view name) override {
    // The check comes before the increment: with a limit of 1, the first call sees 0 and succeeds,
    // the second sees 1 and fails.
    if (takes_before_failure >= 0 && takes >= takes_before_failure) return Error::Failure("no snapshot");
    ++takes;
    Profile profile;
    profile.comments = {std::string(name), "take " + std::to_string(takes)};
    // Successive snapshots lie 1000 ns apart, so the delta of takes 1 and 2 has a duration of 2000
    // - 1000 = 1000 ns.
    profile.time_nanos = takes * 1000;
    return profile;
  }
  Result<std::string> ProfileText(std::string_view name, int debug) override {
    text_debug_levels.push_back(debug);
    return "text of " + std::string(name);
  }
  void ReleaseFreeMemory() override { ++releases; }
  Error StartCpuProfile() override {
    return cpu_busy ? Error::Failure("cpu profiling already in use") : Error();
  }
  Profile StopCpuProfile() override {
    ++cpu_stops;
    Profile profile;
    profile.comments = {"cpu"};
    return profile;
  }
  Error StartTrace() override { return trace_busy ? Error::Failure("tracing is already enabled") : Error(); }
  std::string StopTrace() override {
    ++trace_stops;
    return "{\"traceEvents\":[]}";
  }
  // The "encoding" lists the comments, so a test sees which profile went out.
  std::string Encode(const Profile& profile) override {
    std::string out = "pprof";
    for (const std::string& comment : profile.comments) out += "|" + comment;
    return out;
  }
  Result<Profile> Subtract(const Profile& after, const Profile& before) override {
    if (subtract_fails) return Error::Failure("mismatched sample types");
    Profile delta;
    delta.comments = {"delta"};
    delta.comments.insert(delta.comments.end(), after.comments.begin(), after.comments.end());
    delta.comments.insert(delta.comments.end(), before.comments.begin(), before.comments.end());
    delta.time_nanos = after.time_nanos;
    delta.duration_nanos = after.time_nanos - before.time_nanos;
    return delta;
  }
  std::optional<std::string> FunctionNameAt(uint64_t address) override {
    for (const auto& [start, name] : functions) {
      // The end is exclusive: a function at 0x1000 covers 0x1000 to 0x10ff. If ranges overlap, the
      // lower start wins, because the map is walked in key order.
      if (address >= start && address < start + 0x100) return name;
    }
    return std::nullopt;
  }
  Result<std::string> ShownCommandLine() override { return command_line; }
};

// Wait records the duration before it returns the scripted error, so a cancelled wait is counted
// as well.
class FakeClient final : public ClientWatch {
 public:
  std::vector<std::chrono::nanoseconds> waits;
  Error cancellation;  // returned by every wait when set

  Error Wait(std::chrono::nanoseconds duration) override {
    waits.push_back(duration);
    return cancellation;
  }
};

}  // namespace kv::profiling::testing
