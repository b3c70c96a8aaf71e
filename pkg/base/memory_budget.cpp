/*
 * Finds the memory limit that applies to this process and reads the current use in the same
 * measure. Discover takes the cgroup paths from /proc, tries each place where their hierarchy may
 * be mounted, then falls back to RLIMIT_AS, RLIMIT_DATA and physical memory; the first source that
 * gives a limit wins, even if a later one is lower. The counter it opens stays in usage_, and Used
 * reads that again at each call, parsing it as source_ and statm_field_ say.
 */
#include "pkg/base/memory_budget.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace kv {
namespace {

// A cgroup limit this large means none ("max" in v2, a page-rounded 2^63 in v1).
constexpr uint64_t kNoLimit = uint64_t{1} << 62;

// The number at the start of a small file; 0 when it cannot be read or says "max".
uint64_t ReadNumber(int fd) {
  char text[64];
  // Reading at offset 0 without moving the file position lets one open descriptor serve repeated
  // calls, from several threads too.
  ssize_t got = pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return 0;
  text[got] = '\0';
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 10);
  // For "max" strtoull consumes nothing and leaves end at text. A file that really holds 0 gives 0
  // as well, which LowestLimit takes for no limit.
  return end == text ? 0 : static_cast<uint64_t>(value);
}

uint64_t ReadNumberAt(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.valid() ? ReadNumber(fd.get()) : 0;
}

struct CgroupLimit {
  uint64_t limit = 0;
  std::string dir;  // the cgroup whose limit it is
};

// The lowest limit among the cgroup at `root` + `path` and its ancestors below `root`.
CgroupLimit LowestLimit(const std::string& root, std::string path, const char* limit_file) {
  CgroupLimit lowest;
  for (;;) {
    const std::string dir = root + path;
    const uint64_t limit = ReadNumberAt(dir + "/" + limit_file);
    // A lowest.limit of 0 means nothing found yet, so the first real limit is taken whatever its
    // size. On a tie the deeper cgroup stays.
    if (limit != 0 && limit < kNoLimit && (lowest.limit == 0 || limit < lowest.limit)) {
      lowest = {limit, dir};
    }
    if (path.empty() || path == "/") break;
    // Drops the last component: "/a/b" becomes "/a", then "", for which the file in root itself is
    // tried before the loop ends. The path must begin with a slash, or rfind finds none and resize
    // throws.
    path.resize(path.rfind('/'));
  }
  return lowest;
}

// This process's cgroup paths: the v2 one ("0::/path") and the v1 memory controller's.
void OwnCgroups(std::string& unified, std::string& memory) {
  std::ifstream lines("/proc/self/cgroup");
  std::string line;
  while (std::getline(lines, line)) {
    const size_t first = line.find(':');
    // A missing first colon is passed on as npos, so the one check below covers both colons.
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view controllers(line.data() + first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    // In "0::/app" the colons are at 1 and 2, so the controller list is empty and the path is
    // "/app".
    if (controllers.empty()) {
      unified = path;
      continue;
    }
    // For "cpu,memory" the names start at 0 and 4; the last one ends at size 10, which sets at to
    // 11 and ends the loop. Whole names are compared, so a longer name containing "memory" does
    // not match.
    for (size_t at = 0; at <= controllers.size();) {
      size_t comma = controllers.find(',', at);
      if (comma == std::string_view::npos) comma = controllers.size();
      if (controllers.substr(at, comma - at) == "memory") memory = path;
      at = comma + 1;
    }
  }
}

}  // namespace

MemoryBudget MemoryBudget::Discover() {
  MemoryBudget budget;
  std::string unified, memory;
  OwnCgroups(unified, memory);
  struct Candidate {
    const std::string* path;
    const char* root;
    const char* limit_file;
    const char* usage_file;
  };
  const Candidate candidates[] = {
      {&unified, "/sys/fs/cgroup", "memory.max", "memory.current"},
      {&unified, "/sys/fs/cgroup/unified", "memory.max", "memory.current"},
      {&memory, "/sys/fs/cgroup/memory", "memory.limit_in_bytes", "memory.usage_in_bytes"},
  };
  for (const Candidate& c : candidates) {
    if (c.path->empty()) continue;
    // "/" is passed as an empty path, so that the directory, and the origin text made from it, has
    // no trailing slash.
    CgroupLimit found = LowestLimit(c.root, *c.path == "/" ? std::string() : *c.path, c.limit_file);
    if (found.limit == 0) continue;
    UniqueFd usage(open((found.dir + "/" + c.usage_file).c_str(), O_RDONLY | O_CLOEXEC));
    // A limit is of use only with a counter to hold against it, so without one the next candidate
    // is tried.
    if (!usage.valid()) continue;
    budget.source_ = Source::kCgroup;
    budget.limit_ = found.limit;
    budget.origin_ = "cgroup " + found.dir;
    budget.usage_ = std::move(usage);
    return budget;
  }
  // The sources below all measure through statm and differ only in the field they read.
  budget.usage_.reset(open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    budget.source_ = Source::kAddressSpace;
    budget.limit_ = limit.rlim_cur;
    budget.origin_ = "RLIMIT_AS";
    budget.statm_field_ = 0;
    return budget;
  }
  if (getrlimit(RLIMIT_DATA, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    budget.source_ = Source::kData;
    budget.limit_ = limit.rlim_cur;
    budget.origin_ = "RLIMIT_DATA";
    budget.statm_field_ = 5;
    return budget;
  }
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) {
    budget.source_ = Source::kMachine;
    budget.limit_ = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
    budget.origin_ = "machine";
    budget.statm_field_ = 1;
  }
  // If nothing was learnt, limit_ is still 0, and Near then answers false whatever is in use.
  return budget;
}

uint64_t MemoryBudget::Used() const {
  if (!usage_.valid()) return 0;
  if (source_ == Source::kCgroup) return ReadNumber(usage_.get());
  char text[256];
  ssize_t got = pread(usage_.get(), text, sizeof text - 1, 0);
  if (got <= 0) return 0;
  text[got] = '\0';
  const char* at = text;
  unsigned long long pages = 0;
  // Each pass starts where the last number ended, so pages finishes as the field numbered
  // statm_field_ from 0. With field 1 and "2500 600 300", two passes leave 600, which at 4096
  // bytes a page is 2457600 bytes.
  for (int field = 0; field <= statm_field_; ++field) {
    char* end = nullptr;
    pages = std::strtoull(at, &end, 10);
    if (end == at) return 0;
    at = end;
  }
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace kv
