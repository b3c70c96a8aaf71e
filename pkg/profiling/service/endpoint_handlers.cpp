/*
 * Fills in the response for each profiling endpoint, taking its parameters from the query and its
 * data from the call's profiler. Snapshots are taken and encoded at once, while CPU profiles and
 * traces are started, left running during a wait on the client, then stopped and encoded. A delta
 * profile waits in the same way between two snapshots. Failures replace whatever the response
 * already held, so headers may be set before the outcome is known.
 */
#include "pkg/profiling/service/endpoint_handlers.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>

#include "pkg/profiling/service/endpoint_query.h"
#include "pkg/profiling/service/endpoint_symbol.h"
#include "pkg/profiling/service/index_page.h"

namespace kv::profiling {
namespace {

constexpr std::string_view kPprofContentType = "application/octet-stream";
constexpr std::string_view kStackDumpProfile = "threads";
constexpr int64_t kDefaultCpuSeconds = 30;
constexpr double kDefaultTraceSeconds = 1;

std::optional<std::string> Param(const EndpointCall& call, std::string_view key) {
  return QueryValue(call.target.query, key);
}

// An integer parameter where anything unreadable counts as 0.
int64_t IntParam(const EndpointCall& call, std::string_view key) {
  // A missing parameter and an unreadable one look the same to the caller: "debug=abc" yields the
  // encoded profile, and "seconds=abc" a CPU profile of the default length.
  std::optional<std::string> text = Param(call, key);
  if (!text) return 0;
  return ParseDecimal(*text).value_or(0);
}

// The name goes between the quotes unescaped, so it must be a literal or a name that IsProfile has
// accepted. An error after this call is fine, because WriteErrorAnswer replaces the type and
// removes the header.
void SetAttachment(EndpointResponse& response, std::string_view file_name) {
  response.content_type = std::string(kPprofContentType);
  response.SetHeader("Content-Disposition", "attachment; filename=\"" + std::string(file_name) + "\"");
}

void ServeIndex(const EndpointCall& call, EndpointResponse& response) {
  std::vector<IndexEntry> entries = ListedEndpoints();
  for (const std::string& name : call.profiler.ProfileNames()) {
    entries.push_back({name, call.profiler.ProfileCount(name), call.profiler.ProfileDescription(name)});
  }
  std::sort(entries.begin(), entries.end(),
            [](const IndexEntry& a, const IndexEntry& b) { return a.name < b.name; });
  // An empty name tells the page that this profiler has no such profile.
  std::string_view stack_dump = call.profiler.IsProfile(kStackDumpProfile) ? kStackDumpProfile : "";
  response.content_type = "text/html; charset=utf-8";
  response.body = RenderIndexPage(entries, stack_dump);
  response.report_write_failure = true;
}

// Takes a snapshot, waits, takes another and answers with the difference: with seconds=5, what was
// added between the two snapshots.
void ServeDeltaProfile(const EndpointCall& call, std::string_view name, std::string_view seconds_text,
                       EndpointResponse& response) {
  // Parsed strictly, unlike IntParam: "abc", "0" and "-3" get a 400 rather than a default.
  std::optional<int64_t> seconds = ParseDecimal(seconds_text);
  if (!seconds || *seconds <= 0) {
    WriteErrorAnswer(response, 400, "invalid value for \"seconds\" - must be a positive integer");
    return;
  }
  if (IntParam(call, "debug") != 0) {
    WriteErrorAnswer(response, 400, "seconds and debug params are incompatible");
    return;
  }
  // Read before the first snapshot, so that the fallback duration below includes the time taken by
  // the snapshots themselves.
  auto started = std::chrono::system_clock::now();
  Result<Profile> before = call.profiler.TakeProfile(name);
  if (!before.ok()) {
    WriteErrorAnswer(response, 500, "failed to collect profile");
    return;
  }
  // When the wait is cut short there is no second snapshot. The error text is still filled in,
  // though client_gone tells the connection to close.
  if (Error cancelled = call.client.Wait(WholeSeconds(*seconds))) {
    response.client_gone = true;
    WriteErrorAnswer(response, 500, cancelled.message());
    return;
  }
  Result<Profile> after = call.profiler.TakeProfile(name);
  if (!after.ok()) {
    WriteErrorAnswer(response, 500, "failed to collect profile");
    return;
  }
  // The order matters: the later snapshot comes first and the earlier one is taken away from it.
  Result<Profile> delta = call.profiler.Subtract(*after, *before);
  if (!delta.ok()) {
    WriteErrorAnswer(response, 500, "failed to compute delta");
    return;
  }
  // Snapshots without time stamps still get the span the delta covers.
  if (delta->duration_nanos <= 0) {
    delta->duration_nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - started)
            .count();
  }
  SetAttachment(response, std::string(name) + "-delta");
  response.body = call.profiler.Encode(*delta);
}

void ServeNamedProfile(const EndpointCall& call, std::string_view name, EndpointResponse& response) {
  if (!call.profiler.IsProfile(name)) {
    WriteErrorAnswer(response, 404, "Unknown profile");
    return;
  }
  // An empty "seconds=" counts as not given and falls through to a plain snapshot.
  if (std::optional<std::string> seconds = Param(call, "seconds"); seconds && !seconds->empty()) {
    ServeDeltaProfile(call, name, *seconds, response);
    return;
  }
  // Runs before the heap is read, for both the text and the encoded form. A request with seconds
  // has already returned above, so gc has no effect on a delta.
  if (IntParam(call, "gc") > 0 && name == "heap") call.profiler.ReleaseFreeMemory();
  int64_t debug = IntParam(call, "debug");
  if (debug != 0) {
    // Clamped because a plain cast could change the meaning: 4294967296 would become 0, whereas
    // here it becomes INT_MAX.
    Result<std::string> text =
        call.profiler.ProfileText(name, static_cast<int>(std::clamp<int64_t>(debug, INT_MIN, INT_MAX)));
    if (!text.ok()) {
      WriteErrorAnswer(response, 500, "failed to collect profile");
      return;
    }
    response.content_type = std::string(kTextContentType);
    response.body = std::move(*text);
    return;
  }
  Result<Profile> profile = call.profiler.TakeProfile(name);
  if (!profile.ok()) {
    WriteErrorAnswer(response, 500, "failed to collect profile");
    return;
  }
  SetAttachment(response, name);
  response.body = call.profiler.Encode(*profile);
}

}  // namespace

void ServeIndexOrNamedProfile(const EndpointCall& call, EndpointResponse& response) {
  // The cut relies on the route having matched the subtree pattern, which makes the path at least
  // as long as the prefix. "/debug/pprof/heap" leaves "heap", and "/debug/pprof/" leaves nothing,
  // which means the index.
  std::string_view name = call.target.path.substr(kPprofPrefix.size());
  if (name.empty()) {
    ServeIndex(call, response);
  } else {
    ServeNamedProfile(call, name, response);
  }
}

void ServeCommandLine(const EndpointCall& call, EndpointResponse& response) {
  Result<std::string> raw = call.profiler.ShownCommandLine();
  if (!raw.ok()) {
    WriteErrorAnswer(response, 500, raw.error().message());
    return;
  }
  std::string text = std::move(*raw);
  // Drops just the final terminator, turning NULs that end arguments into NULs that separate them:
  // "a", NUL, "b", NUL becomes "a", NUL, "b". An empty last argument still shows as a trailing
  // NUL.
  if (text.ends_with('\0')) text.pop_back();
  response.content_type = std::string(kTextContentType);
  response.body = std::move(text);
}

void ServeCpuProfile(const EndpointCall& call, EndpointResponse& response) {
  int64_t seconds = IntParam(call, "seconds");
  if (seconds <= 0) seconds = kDefaultCpuSeconds;
  SetAttachment(response, "profile");
  // A failed start returns without a stop, since the recording that is running may belong to
  // another request. After a successful start there must be no return before StopCpuProfile, or
  // the profiler would stay busy.
  if (Error busy = call.profiler.StartCpuProfile()) {
    WriteErrorAnswer(response, 500, "Could not enable CPU profiling: " + std::string(busy.message()));
    return;
  }
  // A client that left early still ends the recording; the profile then reaches nobody.
  response.client_gone = !call.client.Wait(WholeSeconds(seconds)).ok();
  response.body = call.profiler.Encode(call.profiler.StopCpuProfile());
}

void ServeTrace(const EndpointCall& call, EndpointResponse& response) {
  double seconds = 0;
  if (std::optional<std::string> text = Param(call, "seconds"))
    seconds = ParseFractionalSeconds(*text).value_or(0);
  // Written as a negated comparison so that a NaN, which compares false with everything, also gets
  // the default. A value such as 0.5 is kept.
  if (!(seconds > 0)) seconds = kDefaultTraceSeconds;
  SetAttachment(response, "trace");
  if (Error busy = call.profiler.StartTrace()) {
    WriteErrorAnswer(response, 500, "Could not enable tracing: " + std::string(busy.message()));
    return;
  }
  response.client_gone = !call.client.Wait(FractionalSeconds(seconds)).ok();
  // Runs even when the client has left, because the trace started above has to be ended. The
  // result is used as the body without an Encode step.
  response.body = call.profiler.StopTrace();
}

void ServeSymbols(const EndpointCall& call, EndpointResponse& response) {
  // The same exact "POST" test as in EndpointReadsBody; the two must agree, or the body would not
  // have been stored for this handler. Other methods take the addresses from the query.
  bool from_body = call.request.method == "POST";
  std::string_view input = from_body ? call.request.body : call.target.query;
  // A body cut short is still passed on together with its error, so SymbolAnswer gets both the
  // part that arrived and the reason it stopped.
  Error read_error = from_body ? call.request.body_error : Error();
  response.content_type = std::string(kTextContentType);
  response.body = SymbolAnswer(input, read_error,
                               [&call](uint64_t address) { return call.profiler.FunctionNameAt(address); });
}

}  // namespace kv::profiling
