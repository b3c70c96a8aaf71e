/*
 * Drives ServeProfilingRequest directly, with no socket, by passing it an EndpointRequest together
 * with a fake profiler and a fake client. The fakes hold canned data and failures and record what
 * was asked of them, so a test can compare the answer (status, body, headers) with the calls
 * behind it: snapshots taken, recordings stopped, waits requested. A request passes the host
 * check, then the path redirect, then the choice of endpoint, and last the reading of parameters;
 * several tests pin that order. Counters in the fakes add up over the requests of one test, so
 * their expected totals depend on the requests made before.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pkg/profiling/service/endpoint.h"
#include "pkg/profiling/service/endpoint_query.h"
#include "pkg/profiling/service/service_fake_profiler.h"

namespace kv::profiling {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeClient;
using testing::FakeProfiler;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// GoogleTest builds a new fixture for each test, so the counters and lists in the fakes start
// afresh. Within a test, both helpers share the same two fakes.
class EndpointTest : public ::testing::Test {
 protected:
  // The host defaults to localhost because a foreign host is answered 403 before routing, which
  // would hide whatever the test is after.
  EndpointResponse Get(std::string_view target, std::string_view host = "localhost") {
    return ServeProfilingRequest(EndpointRequest{"GET", target, "", {}, host}, profiler_, client_);
  }
  // The method is passed on exactly as given, so its letter case can be tested. A body_error goes
  // along with the bytes that arrived before the failure, as happens with a body that breaks off.
  EndpointResponse Call(std::string_view method, std::string_view target, std::string_view body,
                        Error body_error = {}) {
    return ServeProfilingRequest(EndpointRequest{method, target, body, body_error, "localhost"}, profiler_,
                                 client_);
  }
  // Header returns null for a header that is not set. Mapping that to a marker text keeps "absent"
  // distinct from "present but empty" and spares the callers a null check.
  static std::string HeaderOf(const EndpointResponse& response, std::string_view name) {
    const std::string* value = response.Header(name);
    return value ? *value : "<absent>";
  }

  FakeProfiler profiler_;
  FakeClient client_;
};

// Cleaning acts on the path alone and the query is attached again afterwards:
// "/debug/pprof?debug=1" becomes "/debug/pprof/" plus "?debug=1". The missing slash after "pprof"
// counts as unclean too, since the relative links of the index page resolve only below
// "/debug/pprof/".
TEST_F(EndpointTest, RegistryRedirectsUncleanPathsAndKeepsTheQuery) {
  struct Case {
    std::string_view target;
    std::string_view location;
  };
  const Case cases[] = {
      {"/debug/pprof", "/debug/pprof/"},
      {"/debug/pprof?debug=1", "/debug/pprof/?debug=1"},
      {"//debug/pprof/", "/debug/pprof/"},
      {"/debug/pprof/./heap?debug=1", "/debug/pprof/heap?debug=1"},
      {"/debug/pprof/x/../heap", "/debug/pprof/heap"},
      {"/debug//pprof/cmdline", "/debug/pprof/cmdline"},
      {"//", "/"},
      {"/a b/..", "/"},
      {"/debug/pprof/../<x>/", "/debug/<x>/"},
      // Browsers read "/\\host" as "//host", another site: the backslash goes out escaped.
      {"/\\evil.example/debug/pprof/..", "/%5Cevil.example/debug"},
      {"//\\evil.example/./", "/%5Cevil.example/"},
      {"/./\\/evil.example", "/%5C/evil.example"},
      {"/.//evil.example/", "/evil.example/"},
      {"/debug/pprof/./heap?a=\\b", "/debug/pprof/heap?a=%5Cb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EndpointResponse response = Get(c.target);
    EXPECT_EQ(response.status, 301);
    EXPECT_EQ(HeaderOf(response, "Location"), c.location);
    // A Location starting with "//" names a host, not a path, so it would send the browser to
    // another site. The check runs for each case, whatever its expected text says.
    EXPECT_FALSE(HeaderOf(response, "Location").starts_with("//"));
    EXPECT_THAT(response.body, HasSubstr("Moved Permanently"));
  }
}

// The "./" segment is what triggers the redirect here. The two outputs need different escaping: in
// the header only the space changes, to %20, while the HTML body must also turn the quote and "<"
// into entities, or the quote would end the href attribute early.
TEST_F(EndpointTest, LocationEscapesBytesThatMayNotStandBare) {
  EndpointResponse response = Get("/debug/pprof/./a b\"<");
  EXPECT_EQ(response.status, 301);
  EXPECT_EQ(HeaderOf(response, "Location"), "/debug/pprof/a%20b\"<");
  EXPECT_THAT(response.body, HasSubstr("href=\"/debug/pprof/a%20b&#34;&lt;\""));
}

// Matching is by exact letter case and whole segments: "/debug/pprofile" shares its first letters
// with the service's prefix but is not below it. "/debug" is already clean, so it gets 404 and no
// redirect.
TEST_F(EndpointTest, PathsOutsideTheRegistryAreNotFound) {
  for (std::string_view target : {"/", "/other", "/debug", "/debug/pprofile", "/DEBUG/PPROF/", "*"}) {
    SCOPED_TRACE(target);
    EndpointResponse response = Get(target);
    if (target == "*") {  // not clean: redirected to "/*" first
      EXPECT_EQ(response.status, 301);
      continue;
    }
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "404 page not found\n");
    EXPECT_EQ(response.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(HeaderOf(response, "X-Content-Type-Options"), "nosniff");
    // The marker header tells the two kinds of 404 apart: an unknown profile name is answered by
    // an endpoint and carries it, a path that no endpoint claims does not.
    EXPECT_EQ(HeaderOf(response, kErrorMarkerHeader), "<absent>");
  }
}

TEST_F(EndpointTest, OnlyLoopbackHostsAreServed) {
  for (std::string_view host :
       {"localhost", "LocalHost:6060", "127.0.0.1", "127.0.0.1:1", "[::1]", "[::1]:6060"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(Get("/debug/pprof/cmdline", host).status, 200);
  }
  // A page whose name was rebound to 127.0.0.1 sends its own name; so does a client without one.
  for (std::string_view host : {"", "evil.example", "evil.example:6060", "localhost.evil.example",
                                "localhost.", "localhost:", "localhost:60x0", "localhost:123456", "127.0.0.2",
                                "127.0.0.1.nip.io", "[::2]", "[::1]x", "user@localhost"}) {
    SCOPED_TRACE(host);
    EndpointResponse response = Get("/debug/pprof/cmdline", host);
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(response.body,
              "host not allowed: the profiling service answers only requests for localhost, 127.0.0.1 or "
              "[::1]\n");
    EXPECT_EQ(response.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(HeaderOf(response, kErrorMarkerHeader), "1");
  }
  // An absolute-form target names the host it asks for.
  EXPECT_EQ(Get("http://evil.example/debug/pprof/cmdline").status, 403);
  // Get passes the host localhost in this call and in the one above, so the 403 there shows that
  // the host inside the target takes precedence.
  EXPECT_EQ(Get("http://127.0.0.1:6060/debug/pprof/cmdline").status, 200);
  // Refused before routing: a foreign host learns nothing, not even a redirect.
  EXPECT_EQ(Get("/debug/pprof", "evil.example").status, 403);
}

// The answer depends on the method and the raw target only. The query is ignored, so "?0x1"
// changes nothing, but the path is not cleaned first.
TEST(EndpointReadsBody, OnlyAPostToTheSymbolLookup) {
  EXPECT_TRUE(EndpointReadsBody("POST", "/debug/pprof/symbol"));
  EXPECT_TRUE(EndpointReadsBody("POST", "/debug/pprof/symbol?0x1"));
  EXPECT_FALSE(EndpointReadsBody("GET", "/debug/pprof/symbol"));
  EXPECT_FALSE(EndpointReadsBody("POST", "/debug/pprof/"));
  EXPECT_FALSE(EndpointReadsBody("POST", "/debug/pprof/heap"));
  EXPECT_FALSE(EndpointReadsBody("POST", "/debug//pprof/symbol"));  // redirected, never read
}

TEST_F(EndpointTest, ExactEndpointsWinOverProfileNames) {
  EndpointResponse cmdline = Get("/debug/pprof/cmdline");
  EXPECT_EQ(cmdline.status, 200);
  // The length is given because a string built from the bare literal would end at the NUL: 4 bytes
  // "prog", 1 NUL and 9 bytes "--profile" make 14.
  EXPECT_EQ(cmdline.body, std::string("prog\0--profile", 14));
  EXPECT_EQ(cmdline.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(HeaderOf(cmdline, "X-Content-Type-Options"), "nosniff");

  // With a trailing slash it is a (missing) profile name, not the endpoint.
  EXPECT_EQ(Get("/debug/pprof/cmdline/").body, "Unknown profile\n");
  EXPECT_EQ(Get("/debug/pprof/symbol").body, "num_symbols: 1\n");
}

// One NUL at the end is dropped as the terminator of the last argument, and no more than one: the
// 3 bytes "a", NUL, NUL become the 2 bytes "a", NUL. Text that does not end in a NUL must not lose
// its last character.
TEST_F(EndpointTest, CommandLineWithoutATerminatorKeepsEveryByte) {
  profiler_.command_line = "only";
  EXPECT_EQ(Get("/debug/pprof/cmdline").body, "only");
  profiler_.command_line = std::string("a\0\0", 3);  // an empty last argument stays
  EXPECT_EQ(Get("/debug/pprof/cmdline").body, std::string("a\0", 2));
}

// Scheme and authority are cut off before routing. A target with no path after the authority
// counts as "/", which belongs to no endpoint and so gives 404.
TEST_F(EndpointTest, AbsoluteFormTargetsRouteByTheirPath) {
  EndpointResponse response = Get("http://localhost:6060/debug/pprof/heap?debug=1");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "text of heap");
  EXPECT_EQ(Get("http://localhost:6060").status, 404);
}

// The profile name is looked up before the parameters are read, so "nosuch?seconds=abc" is a 404
// and not a 400. Twenty nines do not fit a 64-bit integer and count as invalid; they are not cut
// down to the largest value.
TEST_F(EndpointTest, ErrorAnswersAreMarkedPlainTextWithoutAttachment) {
  struct Case {
    std::string_view target;
    int status;
    std::string_view body;
  };
  const Case cases[] = {
      {"/debug/pprof/nosuch", 404, "Unknown profile\n"},
      {"/debug/pprof/nosuch?seconds=abc", 404, "Unknown profile\n"},
      {"/debug/pprof/heap?seconds=0", 400, "invalid value for \"seconds\" - must be a positive integer\n"},
      {"/debug/pprof/heap?seconds=-1", 400, "invalid value for \"seconds\" - must be a positive integer\n"},
      {"/debug/pprof/heap?seconds=abc", 400, "invalid value for \"seconds\" - must be a positive integer\n"},
      {"/debug/pprof/heap?seconds=1.5", 400, "invalid value for \"seconds\" - must be a positive integer\n"},
      {"/debug/pprof/allocs?seconds=99999999999999999999", 400,
       "invalid value for \"seconds\" - must be a positive integer\n"},
      {"/debug/pprof/heap?seconds=5&debug=1", 400, "seconds and debug params are incompatible\n"},
      {"/debug/pprof/threads?debug=2&seconds=1", 400, "seconds and debug params are incompatible\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EndpointResponse response = Get(c.target);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(HeaderOf(response, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(HeaderOf(response, kErrorMarkerHeader), "1");
    // With this header a browser would save the error text as if it were the profile.
    EXPECT_EQ(HeaderOf(response, "Content-Disposition"), "<absent>");
  }
  EXPECT_TRUE(client_.waits.empty()) << "a refused request must not wait";
  // The parameters are checked before the first snapshot, so a refused request costs the profiler
  // nothing.
  EXPECT_EQ(profiler_.takes, 0);
}

// A debug value other than 0 selects text, anything else the binary form. Only the binary form is
// offered as a download, under the name of the profile.
TEST_F(EndpointTest, NamedProfileAnswersPprofAttachmentOrText) {
  EndpointResponse binary = Get("/debug/pprof/heap");
  EXPECT_EQ(binary.status, 200);
  EXPECT_EQ(binary.content_type, "application/octet-stream");
  EXPECT_EQ(HeaderOf(binary, "Content-Disposition"), "attachment; filename=\"heap\"");
  EXPECT_EQ(HeaderOf(binary, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(binary.body, "pprof|heap|take 1");

  EndpointResponse text = Get("/debug/pprof/threads?debug=2");
  EXPECT_EQ(text.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(text.body, "text of threads");
  EXPECT_EQ(HeaderOf(text, "Content-Disposition"), "<absent>");

  // Unreadable numbers count as 0; an empty seconds is no delta request.
  EXPECT_EQ(Get("/debug/pprof/allocs?debug=x&seconds=").content_type, "application/octet-stream");
  // A negative level is not 0, so it asks for text and reaches the profiler unchanged. The request
  // before it is missing from the list below because "x" reads as 0 and took the binary path.
  Get("/debug/pprof/mutex?debug=-1");
  EXPECT_EQ(profiler_.text_debug_levels, (std::vector<int>{2, -1}));
}

// Of the four requests only the first counts: 0 and the unreadable "yes" both mean no, and allocs
// ignores the parameter.
TEST_F(EndpointTest, GcReleasesMemoryOnlyForTheHeapProfile) {
  Get("/debug/pprof/heap?gc=1");
  Get("/debug/pprof/heap?gc=0");
  Get("/debug/pprof/heap?gc=yes");
  Get("/debug/pprof/allocs?gc=1");
  EXPECT_EQ(profiler_.releases, 1);
}

TEST_F(EndpointTest, DeltaProfileWaitsAndSubtractsTheFirstSnapshot) {
  EndpointResponse response = Get("/debug/pprof/heap?seconds=5");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "application/octet-stream");
  EXPECT_EQ(HeaderOf(response, "Content-Disposition"), "attachment; filename=\"heap-delta\"");
  // The later snapshot comes first and the earlier one is subtracted from it. In the other order,
  // growth during the wait would come out negative.
  EXPECT_EQ(response.body, "pprof|delta|heap|take 2|heap|take 1");
  EXPECT_EQ(client_.waits, (std::vector<std::chrono::nanoseconds>{seconds(5)}));
  EXPECT_FALSE(response.client_gone);
  // debug=0 is no text request, so it does not conflict.
  EXPECT_EQ(Get("/debug/pprof/block?seconds=1&debug=0").status, 200);
}

// Walks through the places where a delta can fail, in the order the steps run. The number of waits
// shows how far the request got: 0 if the first snapshot failed, 1 once the wait had been entered.
TEST_F(EndpointTest, DeltaProfileFailuresAnswer500) {
  struct Case {
    std::string_view name;
    // Snapshots that succeed before one fails: 0 fails the first, 1 fails the second, and -1 lets
    // them all succeed.
    int takes_before_failure;
    bool subtract_fails;
    bool cancelled;
    std::string_view body;
    size_t waits;
  };
  const Case cases[] = {
      {"first snapshot fails", 0, false, false, "failed to collect profile\n", 0},
      {"second snapshot fails", 1, false, false, "failed to collect profile\n", 1},
      {"subtraction fails", -1, true, false, "failed to compute delta\n", 1},
      {"client goes away", -1, false, true, "request canceled\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New fakes for each case, because counts and waits add up and a failure setting would carry
    // over into the next case.
    FakeProfiler profiler;
    profiler.takes_before_failure = c.takes_before_failure;
    profiler.subtract_fails = c.subtract_fails;
    FakeClient client;
    if (c.cancelled) client.cancellation = Error::Failure("request canceled");
    EndpointResponse response = ServeProfilingRequest(
        EndpointRequest{"GET", "/debug/pprof/heap?seconds=3", "", {}, "localhost"}, profiler, client);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, c.body);
    // All four cases answer 500, so this flag is what tells a departed client from a profiler that
    // failed.
    EXPECT_EQ(response.client_gone, c.cancelled);
    EXPECT_EQ(response.Header(kErrorMarkerHeader) != nullptr, true);
    EXPECT_EQ(response.Header("Content-Disposition"), nullptr);
    EXPECT_EQ(client.waits.size(), c.waits);
  }
}

// Unlike a delta profile, which answers 400, a CPU profile replaces an unusable duration with 30
// seconds. "%2B7" decodes to "+7" and gives 7 seconds, while a bare "+7" decodes to a space and a
// 7, which is no number, and gives 30.
TEST_F(EndpointTest, CpuProfileDurationDefaultsTo30Seconds) {
  struct Case {
    std::string_view query;
    std::chrono::nanoseconds wait;
  };
  const Case cases[] = {
      {"", seconds(30)},
      {"?seconds=abc", seconds(30)},
      {"?seconds=0", seconds(30)},
      {"?seconds=-4", seconds(30)},
      {"?seconds=2", seconds(2)},
      {"?seconds=1.5", seconds(30)},
      {"?seconds=%2B7", seconds(7)},
      {"?seconds=+7", seconds(30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // The client is new for each case so that its list holds just this wait; the profiler is
    // shared so that its stops can be added up.
    FakeClient client;
    EndpointResponse response = ServeProfilingRequest(
        EndpointRequest{"GET", "/debug/pprof/profile" + std::string(c.query), "", {}, "localhost"}, profiler_,
        client);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(client.waits, (std::vector<std::chrono::nanoseconds>{c.wait}));
    EXPECT_EQ(response.content_type, "application/octet-stream");
    EXPECT_EQ(HeaderOf(response, "Content-Disposition"), "attachment; filename=\"profile\"");
    EXPECT_EQ(response.body, "pprof|cpu");
  }
  // One stop for each of the eight cases: a recording must be ended exactly once, also when the
  // duration was a fallback.
  EXPECT_EQ(profiler_.cpu_stops, 8);
}

TEST_F(EndpointTest, CpuProfileAndTraceAdmitOneRecordingAtATime) {
  // Both recorders are busy at once, yet each answer names its own, so the two kinds of recording
  // are admitted separately.
  profiler_.cpu_busy = true;
  profiler_.trace_busy = true;
  EndpointResponse cpu = Get("/debug/pprof/profile?seconds=1");
  EXPECT_EQ(cpu.status, 500);
  EXPECT_EQ(cpu.body, "Could not enable CPU profiling: cpu profiling already in use\n");
  // The download headers may be set only after the recording has started, otherwise this error
  // would be saved under the name of the profile.
  EXPECT_EQ(HeaderOf(cpu, "Content-Disposition"), "<absent>");
  EXPECT_EQ(HeaderOf(cpu, kErrorMarkerHeader), "1");
  EndpointResponse trace = Get("/debug/pprof/trace");
  EXPECT_EQ(trace.status, 500);
  EXPECT_EQ(trace.body, "Could not enable tracing: tracing is already enabled\n");
  EXPECT_EQ(HeaderOf(trace, "Content-Disposition"), "<absent>");
  EXPECT_TRUE(client_.waits.empty());
  EXPECT_EQ(profiler_.cpu_stops + profiler_.trace_stops, 0) << "someone else's recording must go on";
}

// Fractions and exponents are accepted here: 2.5e-1 is 0.25 seconds, or 250 ms. 1e400 is too large
// for a double, becomes infinity and is capped at kLongestWait. Zero, negative, unreadable and NaN
// values fall back to one second.
TEST_F(EndpointTest, TraceTakesFractionalSecondsDefaulting1) {
  struct Case {
    std::string_view query;
    std::chrono::nanoseconds wait;
  };
  const Case cases[] = {
      {"", seconds(1)},           {"?seconds=0.5", milliseconds(500)}, {"?seconds=abc", seconds(1)},
      {"?seconds=0", seconds(1)}, {"?seconds=-2", seconds(1)},         {"?seconds=nan", seconds(1)},
      {"?seconds=3", seconds(3)}, {"?seconds=1e400", kLongestWait},    {"?seconds=2.5e-1", milliseconds(250)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    FakeClient client;
    EndpointResponse response = ServeProfilingRequest(
        EndpointRequest{"GET", "/debug/pprof/trace" + std::string(c.query), "", {}, "localhost"}, profiler_,
        client);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(client.waits, (std::vector<std::chrono::nanoseconds>{c.wait}));
    EXPECT_EQ(HeaderOf(response, "Content-Disposition"), "attachment; filename=\"trace\"");
    EXPECT_EQ(response.content_type, "application/octet-stream");
    EXPECT_EQ(response.body, "{\"traceEvents\":[]}");
  }
}

// A cancelled wait must still stop the recording, and only once. Left running, it would block
// later requests, since only one recording of a kind is admitted at a time.
TEST_F(EndpointTest, RecordingStopsWhenTheClientGoesAway) {
  client_.cancellation = Error::Failure("gone");
  EndpointResponse cpu = Get("/debug/pprof/profile?seconds=60");
  EXPECT_TRUE(cpu.client_gone);
  EXPECT_EQ(profiler_.cpu_stops, 1);
  EndpointResponse trace = Get("/debug/pprof/trace?seconds=60");
  EXPECT_TRUE(trace.client_gone);
  EXPECT_EQ(profiler_.trace_stops, 1);
}

// Addresses are separated by "+", which is why the raw query is used: decoding would turn the
// separators into spaces. Each answer line repeats the address as it was asked for, and an address
// without a function gets no line. The number in "num_symbols: 1" stays 1 however many are found.
TEST_F(EndpointTest, SymbolReadsTheQueryOrTheBodyOfAPost) {
  profiler_.functions = {{0x1000, "kv::http::Serve"}, {0x2000, "main"}};
  EXPECT_EQ(Get("/debug/pprof/symbol?0x1004+0x2000+0x3000").body,
            "num_symbols: 1\n0x1004 kv::http::Serve\n0x2000 main\n");
  // The query of a POST is ignored in favour of its body, so main at 0x2000 does not appear.
  EndpointResponse post = Call("POST", "/debug/pprof/symbol?0x2000", "0x1010");
  EXPECT_EQ(post.body, "num_symbols: 1\n0x1010 kv::http::Serve\n");
  EXPECT_EQ(post.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(HeaderOf(post, "X-Content-Type-Options"), "nosniff");
  // Only the exact method name reads the body.
  EXPECT_EQ(Call("post", "/debug/pprof/symbol?0x2000", "0x1010").body, "num_symbols: 1\n0x2000 main\n");
  EXPECT_EQ(Call("PUT", "/debug/pprof/symbol", "0x1010").body, "num_symbols: 1\n");
  // Names found before the body failed are kept and the error follows as the last line. The
  // cut-off 0x20 yields no line.
  EXPECT_EQ(Call("POST", "/debug/pprof/symbol", "0x1010+0x20", Error::Failure("unexpected EOF")).body,
            "num_symbols: 1\n0x1010 kv::http::Serve\nreading request: unexpected EOF\n");
  // The fragment is no part of the query.
  EXPECT_EQ(Get("/debug/pprof/symbol?0x2000#0x1000").body, "num_symbols: 1\n0x2000 main\n");
}

// The page mixes named profiles, whose counts come from the profiler, with endpoints such as
// profile, which show a count of 0.
TEST_F(EndpointTest, IndexPageListsEveryEntrySorted) {
  profiler_.counts = {{"heap", 12}, {"threads", 7}};
  EndpointResponse response = Get("/debug/pprof/");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(HeaderOf(response, "X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(response.report_write_failure);
  const std::string& page = response.body;
  EXPECT_THAT(page, HasSubstr("<td>12</td><td><a href=\"heap?debug=1\">heap</a></td>"));
  EXPECT_THAT(page, HasSubstr("<td>7</td><td><a href=\"threads?debug=1\">threads</a></td>"));
  EXPECT_THAT(page, HasSubstr("<td>0</td><td><a href=\"profile?debug=1\">profile</a></td>"));
  EXPECT_THAT(page, HasSubstr("href=\"threads?debug=2\""));
  size_t last = 0;
  for (std::string_view name :
       {"allocs", "block", "cmdline", "heap", "mutex", "profile", "threadcreate", "threads", "trace"}) {
    // Looks for the link text with its surrounding tags, because the bare name also occurs in the
    // href and in the description. Growing positions prove the order.
    size_t at = page.find(">" + std::string(name) + "</a>");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name << " out of order";
    last = at;
  }
  // Every named profile is described by the profiler, the other endpoints by their routes; a kind
  // the profiler adds is listed with its own words.
  EXPECT_THAT(page, HasSubstr("heap: </div> about heap</li>"));
  EXPECT_THAT(page, HasSubstr("with the seconds query parameter (30 seconds"));
  EXPECT_THAT(page, HasSubstr("pprof tool"));
  EXPECT_THAT(page, HasSubstr("Perfetto"));
  EXPECT_THAT(page, HasSubstr("NUL bytes"));
  // The name is added between two requests to the same profiler, so the list of profiles must be
  // read again for each page.
  profiler_.names.push_back("spindle");
  EXPECT_THAT(Get("/debug/pprof/").body, HasSubstr("spindle: </div> about spindle</li>"));
}

// The full stack dump is the threads profile at debug=2. Without that profile the link would lead
// to an "Unknown profile" answer.
TEST_F(EndpointTest, IndexPageOmitsTheStackDumpLinkWithoutAThreadsProfile) {
  profiler_.names = {"heap"};
  EXPECT_THAT(Get("/debug/pprof/").body, ::testing::Not(HasSubstr("debug=2\"")));
}

}  // namespace
}  // namespace kv::profiling
