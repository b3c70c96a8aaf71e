// ProfileBuilder: turns raw stacks (call-site addresses) and their values into a symbolized
// Profile: one location per distinct address, functions shared between locations, the mappings
// `code` reports. Samples with equal stacks and labels are added up. One builder per thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/profiling/format/code_resolver.h"
#include "pkg/profiling/format/profile.h"

namespace kv::profiling {

class ProfileBuilder {
 public:
  // `code` answers every address the builder meets; it must outlive the builder.
  ProfileBuilder(std::vector<ValueType> sample_types, ValueType period_type, int64_t period,
                 const CodeResolver& code);

  // Adds one stack (leaf first) with one value per sample type.
  void Add(std::span<const uintptr_t> stack, std::vector<int64_t> values, std::vector<Label> labels = {});

  // Adds a record whose stack is not known. Its stack is one location without an address, whose
  // function `what` says so: readers drop samples that have no location at all.
  void AddUnknownStack(const std::string& what, std::vector<int64_t> values, std::vector<Label> labels = {});

  // The finished profile. time_nanos defaults to now; each mapping's has_* flags say what its
  // locations carry; the builder is spent afterwards.
  Profile Build();

 private:
  void SetMappingFlags();
  void AddSample(std::vector<uint64_t> ids, std::vector<int64_t> values, std::vector<Label> labels);
  uint64_t LocationId(uintptr_t address);
  uint64_t UnknownStackLocationId(const std::string& what);
  uint64_t FunctionId(const std::string& name, const std::string& system_name, const std::string& file,
                      int64_t start_line);

  const CodeResolver& code_;
  Profile profile_;
  std::map<uintptr_t, uint64_t> locations_;
  std::map<std::string, uint64_t> unknown_stack_locations_;
  std::set<uint64_t> placeholder_functions_;  // the "library+offset" names
  std::map<std::tuple<std::string, std::string, std::string>, uint64_t> functions_;
  std::map<std::pair<std::vector<uint64_t>, std::vector<std::tuple<std::string, std::string, int64_t>>>,
           size_t>
      samples_;
};

// Wall-clock time in nanoseconds since the epoch.
int64_t WallNanos();

}  // namespace kv::profiling
