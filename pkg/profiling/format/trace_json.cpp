#include "pkg/profiling/format/trace_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace kv::profiling {
namespace {

void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", u);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

// Microseconds with nanosecond fractions, as the format wants timestamps.
std::string Micros(int64_t ns) {
  const char* sign = ns < 0 ? "-" : "";
  const int64_t a = ns < 0 ? -ns : ns;
  return fmt::format("{}{}.{:03}", sign, a / 1000, a % 1000);
}

void AppendMetadata(std::string& out, const char* what, int pid, int tid, std::string_view name) {
  fmt::format_to(std::back_inserter(out),
                 "{{\"name\":\"{}\",\"ph\":\"M\",\"pid\":{},\"tid\":{},\"args\":{{\"name\":", what,
                 pid, tid);
  AppendJsonString(out, name);
  out += "}},\n";
}

}  // namespace

std::string TraceJson(const trace::Recording& recording, const TraceNames& names) {
  const int pid = names.pid;
  std::string out = "{\"traceEvents\":[\n";
  AppendMetadata(out, "process_name", pid, pid, names.process.empty() ? "kestrel-vitrine" : names.process);
  std::map<int32_t, std::string> threads(names.threads.begin(), names.threads.end());
  for (int32_t tid : recording.thread_ids) threads.try_emplace(tid);
  for (const auto& [tid, name] : threads) {
    AppendMetadata(out, "thread_name", pid, tid, name.empty() ? fmt::format("thread {}", tid) : name);
  }
  for (const trace::Event& e : recording.events) {
    out += "{\"name\":";
    AppendJsonString(out, e.name);
    out += ",\"cat\":";
    AppendJsonString(out, e.category.empty() ? "kv" : e.category);
    fmt::format_to(std::back_inserter(out), ",\"ph\":\"{}\",\"ts\":{},\"pid\":{},\"tid\":{}", e.phase,
                   Micros(e.ts_ns), pid, e.tid);
    if (e.phase == 'X') fmt::format_to(std::back_inserter(out), ",\"dur\":{}", Micros(e.dur_ns));
    if (e.phase == 'i') out += ",\"s\":\"t\"";
    out += ",\"args\":{";
    if (e.phase == 'C') {
      AppendJsonString(out, e.name);
      fmt::format_to(std::back_inserter(out), ":{}", e.value);
    }
    out += "}},\n";
  }
  // The last entry (no trailing comma) tells how many events were kept and how many did not fit;
  // it sits at the end of the recording so that it does not widen the timeline.
  fmt::format_to(std::back_inserter(out),
                 "{{\"name\":\"trace_stats\",\"cat\":\"kv\",\"ph\":\"i\",\"s\":\"g\",\"ts\":{},"
                 "\"pid\":{},\"tid\":{},\"args\":{{\"events\":{},\"dropped\":{}}}}}\n",
                 Micros(recording.stop_ns), pid, pid, recording.events.size(), recording.dropped);
  out += "],\"displayTimeUnit\":\"ns\"}\n";
  return out;
}

}  // namespace kv::profiling
