// MemoryBudget: how much memory this process may use, and how much of it is in use now, both by
// the measure of the limit that applies: its cgroup's (memory.max against memory.current in
// cgroup v2, memory.limit_in_bytes against memory.usage_in_bytes in v1; the lowest limit of the
// cgroup and its ancestors) where one is set, else the address-space limit (RLIMIT_AS, against the
// process's mapped size), else the data limit (RLIMIT_DATA, against its data segment), else the
// machine's memory (against the resident size).
//
// A server treats memory as it treats descriptors: near the budget it makes room instead of
// growing until an allocation fails or the kernel ends it. Used() reads one small file (a cgroup
// counter or /proc/self/statm) kept open since Discover: a system call, so callers sample it.
// Threads: any, once discovered.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "pkg/base/unique_fd.h"

namespace kv {

class MemoryBudget {
 public:
  enum class Source : uint8_t { kCgroup, kAddressSpace, kData, kMachine, kUnknown };

  // Looks at the cgroup, the limits and the machine, in that order.
  static MemoryBudget Discover();

  uint64_t limit() const { return limit_; }  // bytes; 0 when nothing could be learnt
  Source source() const { return source_; }
  // Where the limit comes from, for a record: "cgroup /path", "RLIMIT_AS", ...
  const std::string& origin() const { return origin_; }

  // The memory in use now, by the limit's measure; 0 when it cannot be read.
  uint64_t Used() const;

  // Whether Used() is within a margin of the limit (an eighth of it, and at least 8 MiB unless
  // that is more than a quarter): allocations may soon fail, or the kernel end the process. The
  // margin covers what grows between two samples and what the kernel charges on the process's
  // behalf (socket buffers, io_uring's caches). Against the address-space limit the margin is the
  // 8 MiB alone: the mapped size counts every thread's stack and arena reserved whole at start
  // (most of it never touched, hundreds of MiB), and nothing the kernel charges, so an eighth of
  // it would be near from the start, with every newcomer refused at rest.
  bool Near(uint64_t used) const {
    constexpr uint64_t kLeastMargin = uint64_t{8} << 20;
    const uint64_t least = std::min(kLeastMargin, limit_ / 4);
    const uint64_t margin = source_ == Source::kAddressSpace ? least : std::max(limit_ / 8, least);
    return limit_ != 0 && used != 0 && used >= limit_ - margin;
  }

 private:
  Source source_ = Source::kUnknown;
  uint64_t limit_ = 0;
  std::string origin_;
  UniqueFd usage_;       // the counter file, or /proc/self/statm
  int statm_field_ = 0;  // for statm: which field (0 size, 1 resident, 5 data), in pages
};

}  // namespace kv
