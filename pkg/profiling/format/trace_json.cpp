#include "pkg/profiling/format/trace_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "pkg/base/utf8.h"

namespace kv::profiling {
namespace {

// A JSON string of `text`. Bytes that are not valid UTF-8 (a request path may hold any) are
// written as the code points of their values, so the document always parses.
void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    const auto u = static_cast<unsigned char>(text.front());
    size_t length = 1;
    if (text.front() == '"' || text.front() == '\\') {
      out.push_back('\\');
      out.push_back(text.front());
    } else if (u < 0x20) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", u);
    } else if (u < 0x80) {
      out.push_back(text.front());
    } else if (const DecodedCodePoint decoded = DecodeUtf8(text); decoded.code_point != kInvalidCodePoint) {
      length = decoded.length;
      out.append(text.substr(0, length));
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", u);
    }
    text.remove_prefix(length);
  }
  out.push_back('"');
}

// Microseconds with nanosecond fractions, as the format wants timestamps.
std::string Micros(int64_t ns) {
  const char* sign = ns < 0 ? "-" : "";
  const int64_t a = ns < 0 ? -ns : ns;
  return fmt::format("{}{}.{:03}", sign, a / 1000, a % 1000);
}

// Metadata carries the category and time stamp strict readers require of every event: the
// start of the recording, so that it never widens the timeline.
void AppendMetadata(std::string& out, const char* what, int64_t ts_ns, int pid, int tid,
                    std::string_view name) {
  fmt::format_to(std::back_inserter(out),
                 "{{\"name\":\"{}\",\"cat\":\"__metadata\",\"ph\":\"M\",\"ts\":{},\"pid\":{},\"tid\":{},"
                 "\"args\":{{\"name\":",
                 what, Micros(ts_ns), pid, tid);
  AppendJsonString(out, name);
  out += "}},\n";
}

}  // namespace

std::string TraceJson(const trace::Recording& recording, const TraceNames& names) {
  const int pid = names.pid;
  std::string out = "{\"traceEvents\":[\n";
  out.reserve(recording.events.size() * 160);
  const int64_t start = recording.start_ns;
  AppendMetadata(out, "process_name", start, pid, pid,
                 names.process.empty() ? "kestrel-vitrine" : names.process);
  std::map<int32_t, std::string> threads(names.threads.begin(), names.threads.end());
  for (int32_t tid : recording.thread_ids) threads.try_emplace(tid);
  for (const trace::Loss& loss : recording.losses) threads.try_emplace(loss.tid);
  for (const auto& [tid, name] : threads) {
    AppendMetadata(out, "thread_name", start, pid, tid, name.empty() ? fmt::format("thread {}", tid) : name);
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
    if (e.is_request) {
      out += "\"method\":";
      AppendJsonString(out, e.method);
      out += ",\"path\":";
      AppendJsonString(out, e.path);
      fmt::format_to(std::back_inserter(out), ",\"status\":{},\"bytes_in\":{},\"bytes_out\":{}", e.status,
                     e.bytes_in, e.bytes_out);
    }
    out += "}},\n";
  }
  // Where a thread began to lose events, on its own track, so that a quiet stretch after it is
  // not read as idleness.
  for (const trace::Loss& loss : recording.losses) {
    fmt::format_to(std::back_inserter(out),
                   "{{\"name\":\"events dropped\",\"cat\":\"kv\",\"ph\":\"i\",\"s\":\"t\",\"ts\":{},"
                   "\"pid\":{},\"tid\":{},\"args\":{{\"count\":{}}}}},\n",
                   Micros(loss.first_ns), pid, loss.tid, loss.count);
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
