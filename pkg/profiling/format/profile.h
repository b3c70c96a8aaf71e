// The profile model and its encoding in the published pprof format (profile.proto), gzip'd.
//
// A Profile is a plain value: sample types, samples whose stacks are already symbolized
// locations, mappings, time and duration. Not shared between threads while being built.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace kv::profiling {

struct ValueType {
  std::string type;
  std::string unit;

  bool operator==(const ValueType&) const = default;
};

struct Mapping {
  uint64_t id = 0;
  uint64_t memory_start = 0;
  uint64_t memory_limit = 0;
  uint64_t file_offset = 0;
  std::string filename;
  std::string build_id;
  // What kinds of information the locations in this mapping carry (set by the profile
  // builder): function names, source files, line numbers, inlined frames.
  bool has_functions = false;
  bool has_filenames = false;
  bool has_line_numbers = false;
  bool has_inline_frames = false;

  bool operator==(const Mapping&) const = default;
};

struct Function {
  uint64_t id = 0;
  std::string name;         // demangled
  std::string system_name;  // mangled
  std::string filename;
  int64_t start_line = 0;

  bool operator==(const Function&) const = default;
};

struct Line {
  uint64_t function_id = 0;
  int64_t line = 0;

  bool operator==(const Line&) const = default;
};

struct Location {
  uint64_t id = 0;
  uint64_t mapping_id = 0;
  uint64_t address = 0;
  std::vector<Line> lines;  // innermost first; the last is the outermost caller of inlined frames

  bool operator==(const Location&) const = default;
};

struct Label {
  std::string key;
  std::string str;
  int64_t num = 0;
  std::string num_unit;

  bool operator==(const Label&) const = default;
};

struct Sample {
  std::vector<uint64_t> location_ids;  // leaf first
  std::vector<int64_t> values;         // one per sample type
  std::vector<Label> labels;

  bool operator==(const Sample&) const = default;
};

struct Profile {
  std::vector<ValueType> sample_types;
  std::vector<Sample> samples;
  std::vector<Mapping> mappings;
  std::vector<Location> locations;
  std::vector<Function> functions;
  int64_t time_nanos = 0;
  int64_t duration_nanos = 0;
  ValueType period_type;
  int64_t period = 0;
  std::vector<std::string> comments;
  std::string default_sample_type;

  bool operator==(const Profile&) const = default;
};

// The gzip-compressed protocol-buffer message.
std::string EncodePprof(const Profile& profile);
// Reads a (gzip-compressed or plain) pprof message back; used by tests and the fuzz harness.
// Enforces the rules readers apply: string_table[0] is "", one value per sample type per sample,
// non-zero unique ids and references that resolve; an empty input is rejected.
Result<Profile> DecodePprof(std::string_view bytes);
// after - before: `before` scaled by -1 and merged with `after` (samples with equal stacks and
// labels add up; zero samples are dropped). Keeps after's time; duration = after - before time.
Result<Profile> SubtractProfile(const Profile& after, const Profile& before);

}  // namespace kv::profiling
