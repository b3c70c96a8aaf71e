/*
 * Tests the trace writer end to end: a small recording is built by hand, turned into JSON and
 * given to a Python child process that parses it strictly and asserts on its events. The child's
 * status is the only verdict, so a parse error, a failed assert and a missing `python3` all show
 * as a non-zero result. On failure the whole document is printed with the mismatch.
 */
#include "pkg/profiling/format/trace_json.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kv::profiling {
namespace {

// Runs a Python check (`body` sees the parsed document as `d` and its events as `e`) over `json`:
// a strict JSON parser must accept the document whatever the checks say.
int CheckWithPython(const std::string& json, const std::string& body) {
  // The process id keeps test processes that run side by side apart. Calls within one process
  // reuse the same names, so they must not overlap.
  const std::string dir = ::testing::TempDir() + "trace_json_" + std::to_string(getpid());
  const std::string path = dir + ".json";
  const std::string script = dir + ".py";
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return -1;
  std::fwrite(json.data(), 1, json.size(), f);
  std::fclose(f);
  f = std::fopen(script.c_str(), "w");
  if (f == nullptr) return -1;
  // `body` is appended at the top level of the script, so its statements must start in column
  // zero.
  const std::string program =
      "import json, sys\nd = json.load(open(sys.argv[1]))\ne = d['traceEvents']\n" + body;
  std::fwrite(program.data(), 1, program.size(), f);
  std::fclose(f);
  // This is a wait status rather than an exit code: an assert that exits with 1 arrives as 256 on
  // Linux. Compare it with 0 only.
  const int status = std::system(("python3 " + script + " " + path).c_str());
  std::remove(path.c_str());
  std::remove(script.c_str());
  return status;
}

trace::Recording SampleRecording() {
  trace::Recording r;
  r.start_ns = 5'000'000;
  r.stop_ns = 9'000'000;
  trace::Event request;
  request.phase = 'X';
  request.tid = 11;
  request.ts_ns = 6'000'000;
  request.dur_ns = 1500;
  request.name = "request";
  request.category = "http";
  request.is_request = true;
  request.method = "GET";
  request.path = "/a\"b\xff\xe2\x82\xac";  // a quote, a stray byte, then a valid euro sign
  request.status = 404;
  request.bytes_in = 40;
  request.bytes_out = 321;
  r.events.push_back(request);
  r.thread_ids = {11};
  // Thread 12 is left out of `thread_ids`, so its metadata can come only from the loss.
  r.losses.push_back(trace::Loss{.tid = 12, .first_ns = 7'000'000, .count = 99});
  r.dropped = 99;
  return r;
}

TEST(TraceJson, MetadataRequestsAndLossesAsStrictReadersWantThem) {
  // Thread 13 appears in the names alone, so the three sources of threads are each needed for the
  // expected map.
  const std::string json =
      TraceJson(SampleRecording(), TraceNames{.pid = 10,
                                              .process = "kestrel-vitrine",
                                              .threads = {{11, "reactor-0"}, {13, "date-clock"}}});
  EXPECT_EQ(CheckWithPython(json, R"(
meta = [x for x in e if x['ph'] == 'M']
# every metadata event has its category and the recording's start as its time
assert all(x['cat'] == '__metadata' and x['ts'] == 5000.0 for x in meta), meta
names = {x['tid']: x['args']['name'] for x in meta if x['name'] == 'thread_name'}
assert names == {11: 'reactor-0', 12: 'thread 12', 13: 'date-clock'}, names
assert [x['args']['name'] for x in meta if x['name'] == 'process_name'] == ['kestrel-vitrine']
req = [x for x in e if x['name'] == 'request']
assert len(req) == 1, req
assert req[0]['ph'] == 'X' and req[0]['ts'] == 6000.0 and req[0]['dur'] == 1.5 and req[0]['tid'] == 11
assert req[0]['args'] == {'method': 'GET', 'path': '/a"b\u00ff\u20ac', 'status': 404,
                          'bytes_in': 40, 'bytes_out': 321}, req[0]['args']
# the loss shows on the track of the thread that lost events, at the moment it began
lost = [x for x in e if x['name'] == 'events dropped']
assert len(lost) == 1, lost
assert lost[0]['ph'] == 'i' and lost[0]['s'] == 't' and lost[0]['tid'] == 12, lost
assert lost[0]['ts'] == 7000.0 and lost[0]['args'] == {'count': 99}, lost
stats = [x for x in e if x['name'] == 'trace_stats']
assert stats[0]['args'] == {'events': 1, 'dropped': 99}, stats
)"),
            0)
      << json;
}

}  // namespace
}  // namespace kv::profiling
