/*
 * Turns raw records (heap buckets, captured thread stacks, thread creations) into profiles through
 * a ProfileBuilder, and renders stacks as text. The text side has two routes: ThreadsText and
 * ThreadsDump capture stacks themselves and symbolize them directly, while ProfileText works from
 * a finished profile and finds locations and functions by id. Both share the helpers that print a
 * stack line and its symbol lines. No state is kept between calls, so two calls in a row may show
 * different figures.
 */
#include "pkg/profiling/profiler/named_profiles.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <span>

#include "pkg/profiling/format/profile_builder.h"
#include "pkg/profiling/profiler/heap_sampler.h"
#include "pkg/profiling/profiler/mappings.h"
#include "pkg/profiling/profiler/process_code.h"
#include "pkg/profiling/profiler/symbolizer.h"
#include "pkg/profiling/profiler/thread_creation.h"
#include "pkg/profiling/profiler/thread_stacks.h"

namespace kv::profiling {
namespace {

// Rounds halves away from zero, so 2.5 becomes 3. The bucket totals are fractional because a
// sample stands for an estimated number of allocations.
int64_t Round(double v) { return static_cast<int64_t>(std::llround(v)); }

// "#\t0xADDR\tfunction+0xOFF\tfile:line" for each frame at `address` (inlined ones first).
void AppendSymbolLines(std::string& out, uintptr_t address) {
  const Symbol symbol = Symbolize(address);
  if (symbol.frames.empty()) {
    fmt::format_to(std::back_inserter(out), "#\t{:#x}\t{}\n", address, PlaceWithoutName(symbol));
    return;
  }
  for (const SymbolFrame& frame : symbol.frames) {
    // One address can yield several frames when calls were inlined, and they share this offset,
    // which is counted from the start of the enclosing function: address 0x1010 in a function
    // starting at 0x1000 prints +0x10. An unknown start gives +0x0.
    const uint64_t offset = symbol.function_start != 0 ? address - symbol.function_start : 0;
    fmt::format_to(std::back_inserter(out), "#\t{:#x}\t{}+{:#x}", address,
                   frame.function.empty() ? std::string("?") : frame.function, offset);
    if (!frame.file.empty()) fmt::format_to(std::back_inserter(out), "\t{}:{}", frame.file, frame.line);
    out.push_back('\n');
  }
}

// "#\tfunction" for each frame of a location without an address, which stands for a stack that
// is not known and names that fact.
void AppendUnknownStackLines(std::string& out, const Location& location,
                             const std::map<uint64_t, const Function*>& functions) {
  for (const Line& line : location.lines) {
    if (auto it = functions.find(line.function_id); it != functions.end()) {
      fmt::format_to(std::back_inserter(out), "#\t{}\n", it->second->name);
    }
  }
}

// How a record names a thread: by its name, or by its id when it has none.
std::string NameOrTid(const std::string& name, pid_t tid) {
  return name.empty() ? std::to_string(tid) : name;
}

// An empty stack still prints " @" and the line end, so a record line keeps its form.
void AppendStackLine(std::string& out, const std::vector<uintptr_t>& stack) {
  out += " @";
  for (uintptr_t a : stack) fmt::format_to(std::back_inserter(out), " {:#x}", a);
  out.push_back('\n');
}

}  // namespace

// Both flavours hold the same four values per stack; `allocs` changes just the sample type that a
// reader shows first. The order of the types matters: ProfileText picks the values by index.
Profile HeapProfile(bool allocs) {
  ProfileBuilder builder({{"alloc_objects", "count"},
                          {"alloc_space", "bytes"},
                          {"inuse_objects", "count"},
                          {"inuse_space", "bytes"}},
                         {"space", "bytes"}, kHeapSampleRate, ProcessCode());
  const std::vector<HeapBucket> buckets = SnapshotHeap();
  // The allocator's own totals at the same moment, for comparison with the sampled estimate
  // (what symbolizing this profile allocates comes after both).
  const struct mallinfo2 m = mallinfo2();
  for (const HeapBucket& b : buckets) {
    // The difference is taken before rounding: 2.5 allocated less 1.25 freed gives 1.25, shown as
    // 1, where rounding each first would give 3 - 1 = 2. The clamp keeps a negative difference out
    // of the profile.
    const int64_t inuse_objects = std::max<int64_t>(0, Round(b.alloc_objects - b.free_objects));
    const int64_t inuse_bytes = std::max<int64_t>(0, Round(b.alloc_bytes - b.free_bytes));
    builder.Add(std::span<const uintptr_t>(b.stack, static_cast<size_t>(b.depth)),
                {Round(b.alloc_objects), Round(b.alloc_bytes), inuse_objects, inuse_bytes});
  }
  Profile p = builder.Build();
  if (allocs) p.default_sample_type = "alloc_space";
  if (!HeapHooksInstalled()) p.comments.push_back("heap sampling is not linked into this program");
  p.comments.push_back(fmt::format("malloc: arena = {} mmapped = {} in_use = {} free = {} releasable = {}",
                                   m.arena, m.hblkhd, m.uordblks + m.hblkhd, m.fordblks, m.keepcost));
  return p;
}

// The set does the merging: two buckets whose stacks differ only beyond the cut leave the same
// prefix and count once. Buckets cut to nothing count together as one record. Keep this in step
// with how the builder cuts stacks, or the index page will disagree with the profile.
int64_t HeapRecordCount() {
  const std::vector<HeapBucket> buckets = SnapshotHeap();
  const std::vector<Mapping> mappings = LoadedMappings();
  std::set<std::vector<uintptr_t>> stacks;
  for (const HeapBucket& b : buckets) {
    const std::span<const uintptr_t> stack(b.stack, static_cast<size_t>(b.depth));
    const std::span<const uintptr_t> code = stack.first(CodePrefixLength(mappings, stack));
    stacks.emplace(code.begin(), code.end());
  }
  return static_cast<int64_t>(stacks.size());
}

Result<Profile> ThreadsProfile() {
  Result<std::vector<ThreadStack>> threads = CaptureAllThreadStacks();
  if (!threads.ok()) return threads.error();
  ProfileBuilder builder({{"threads", "count"}}, {"threads", "count"}, 1, ProcessCode());
  for (const ThreadStack& t : *threads) {
    // A thread that answered with an empty stack is treated like one that did not answer, so that
    // each listed thread adds a count of 1 somewhere.
    if (t.captured && !t.stack.empty()) {
      builder.Add(t.stack, {1});
      continue;
    }
    // A record without a location would be dropped by readers; this one says why it has no stack.
    builder.AddUnknownStack(
        fmt::format("[thread {}: stack not available, the thread did not answer]", NameOrTid(t.name, t.tid)),
        {1}, {Label{"tid", "", t.tid, ""}});
  }
  return builder.Build();
}

// Has two sources: recorded creations when the hook is linked in, else one placeholder per thread
// alive now. Only the second can fail, as only it lists the threads.
Result<Profile> ThreadCreateProfile() {
  ProfileBuilder builder({{"threadcreate", "count"}}, {"threadcreate", "count"}, 1, ProcessCode());
  if (ThreadHooksInstalled()) {
    for (const ThreadCreation& c : ThreadCreations()) {
      builder.Add(std::span<const uintptr_t>(c.stack, static_cast<size_t>(c.depth)), {1});
    }
    return builder.Build();
  }
  // Without the creation hook, what is known is which threads exist.
  Result<std::vector<pid_t>> tids = ListThreads();
  if (!tids.ok()) return tids.error();
  for (pid_t tid : *tids) {
    std::string name = ThreadName(tid);
    // Must be built before the next statement, which moves `name` into a label.
    const std::string what = fmt::format("[thread {}: creation stack not recorded]", NameOrTid(name, tid));
    builder.AddUnknownStack(what, {1}, {Label{"thread", std::move(name), 0, ""}, Label{"tid", "", tid, ""}});
  }
  Profile p = builder.Build();
  p.comments.push_back("creation stacks are not recorded in this build; one record per live thread");
  return p;
}

// Adds no samples but still declares its two sample types, so the result is a well-formed empty
// profile and its text form reads "total 0".
Profile ContentionProfile() {
  return ProfileBuilder({{"contentions", "count"}, {"delay", "nanoseconds"}}, {"contentions", "count"}, 1,
                        ProcessCode())
      .Build();
}

namespace {

// All thread stacks, each cut where it leaves code mappings.
Result<std::vector<ThreadStack>> ThreadStacksInCode() {
  Result<std::vector<ThreadStack>> threads = CaptureAllThreadStacks();
  if (!threads.ok()) return threads;
  // One list of mappings serves every thread. Cutting here, before any grouping, lets ThreadsText
  // merge threads whose stacks differ only past the cut.
  const std::vector<Mapping> mappings = LoadedMappings();
  for (ThreadStack& t : *threads) t.stack.resize(CodePrefixLength(mappings, t.stack));
  return threads;
}

}  // namespace

Result<std::string> ThreadsText() {
  std::map<std::vector<uintptr_t>, int> groups;
  const Result<std::vector<ThreadStack>> captured = ThreadStacksInCode();
  if (!captured.ok()) return captured.error();
  const std::vector<ThreadStack>& threads = *captured;
  // Threads with no stack left after the cut share the empty key and appear as one group, so the
  // counts still add up to the total in the header.
  for (const ThreadStack& t : threads) ++groups[t.stack];
  std::vector<std::pair<std::vector<uintptr_t>, int>> sorted(groups.begin(), groups.end());
  // The map yields the groups ordered by address, and the stable sort keeps that order among equal
  // counts; the busiest stacks come first.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out = fmt::format("threads profile: total {}\n", threads.size());
  for (const auto& [stack, count] : sorted) {
    out += std::to_string(count);
    AppendStackLine(out, stack);
    for (uintptr_t a : stack) AppendSymbolLines(out, a);
    out.push_back('\n');
  }
  return out;
}

Result<std::string> ThreadsDump() {
  const Result<std::vector<ThreadStack>> threads = ThreadStacksInCode();
  if (!threads.ok()) return threads.error();
  std::string out;
  for (const ThreadStack& t : *threads) {
    fmt::format_to(std::back_inserter(out), "thread {} \"{}\" [{}]:\n", t.tid, t.name, t.state);
    if (!t.captured) out += "(stack not available: the thread did not answer)\n";
    for (uintptr_t a : t.stack) {
      const Symbol symbol = Symbolize(a);
      if (symbol.frames.empty()) {
        fmt::format_to(std::back_inserter(out), "{:#x}\n\t{}\n", a, PlaceWithoutName(symbol));
        continue;
      }
      // Computed once per address, since inlined frames share one pc and one enclosing function.
      const uint64_t offset = symbol.function_start != 0 ? a - symbol.function_start : 0;
      for (const SymbolFrame& frame : symbol.frames) {
        // Without a source line, the object it is in stands where file and line would.
        const std::string where =
            frame.file.empty() ? symbol.module : fmt::format("{}:{}", frame.file, frame.line);
        fmt::format_to(std::back_inserter(out), "{}\n\t{} +{:#x} pc={:#x}\n",
                       frame.function.empty() ? std::string("?") : frame.function, where, offset, a);
      }
    }
    out.push_back('\n');
  }
  return out;
}

std::string ProfileText(std::string_view name, const Profile& profile) {
  // These maps point into `profile`, which the caller must keep unchanged during the call.
  std::map<uint64_t, const Location*> locations;
  for (const Location& l : profile.locations) locations.emplace(l.id, &l);
  std::map<uint64_t, const Function*> functions;
  for (const Function& f : profile.functions) functions.emplace(f.id, &f);
  int64_t total = 0;
  for (const Sample& s : profile.samples) total += s.values.empty() ? 0 : s.values[0];
  std::string out;
  // The layout follows the number of sample types, not `name`. A profile with four types is taken
  // as a heap profile, and each of its samples must then carry four values, because they are
  // indexed without a check.
  const bool heap = profile.sample_types.size() == 4;
  if (heap) {
    int64_t v[4] = {0, 0, 0, 0};
    for (const Sample& s : profile.samples) {
      for (size_t i = 0; i < 4; ++i) v[i] += s.values[i];
    }
    // Live figures come first and allocated ones in brackets, the reverse of the order in the
    // sample: values 10, 4096, 3, 1024 give "3: 1024 [10: 4096]".
    fmt::format_to(std::back_inserter(out), "heap profile: {}: {} [{}: {}] @ heap/{}\n", v[2], v[3], v[0],
                   v[1], profile.period);
  } else {
    fmt::format_to(std::back_inserter(out), "{} profile: total {}\n", name, total);
  }
  for (const Sample& s : profile.samples) {
    if (heap) {
      fmt::format_to(std::back_inserter(out), "{}: {} [{}: {}]", s.values[2], s.values[3], s.values[0],
                     s.values[1]);
    } else {
      out += fmt::format("{}", fmt::join(s.values, " "));
    }
    std::vector<uintptr_t> stack;
    std::vector<const Location*> unknown_stack;
    for (uint64_t id : s.location_ids) {
      auto it = locations.find(id);
      if (it == locations.end()) continue;
      // Address 0 marks a location that stands for an unknown stack. It is kept off the "@" line
      // and out of symbolizing; its function name, which says why the stack is missing, is printed
      // further down. Ids without a location are skipped.
      if (it->second->address != 0) {
        stack.push_back(it->second->address);
      } else {
        unknown_stack.push_back(it->second);
      }
    }
    AppendStackLine(out, stack);
    // An empty string marks a numeric label, so a tid label with number 42 prints as "tid=42".
    for (const Label& l : s.labels) {
      fmt::format_to(std::back_inserter(out), "# label {}={}\n", l.key,
                     l.str.empty() ? std::to_string(l.num) : l.str);
    }
    for (uintptr_t a : stack) AppendSymbolLines(out, a);
    for (const Location* l : unknown_stack) AppendUnknownStackLines(out, *l, functions);
    out.push_back('\n');
  }
  for (const std::string& c : profile.comments) fmt::format_to(std::back_inserter(out), "# {}\n", c);
  return out;
}

}  // namespace kv::profiling
