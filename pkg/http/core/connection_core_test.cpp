// The connection core driven by a test backend: bytes in, bytes and decisions out.
#include "pkg/http/core/connection_core.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/allocation_counter.h"
#include "pkg/base/trace_events.h"
#include "pkg/http/core/engine_notices.h"
#include "pkg/http/core/reactor_resources.h"
#include "pkg/http/core/router.h"

namespace kv::http {
namespace {

using After = ConnectionCore::After;

// How often the handlers of "/same" and "/each" ran.
int g_page_calls = 0;

// "/same" and "/each" answer alike ("?big" gets a large page), but only "/same" lets identical
// requests get copies of its answer.
void Page(const Request& request, Response& response, bool repeatable) {
  ++g_page_calls;
  if (repeatable) response.SetRepeatable();
  response.AppendBody(request.query.empty() ? std::string("page") : std::string(1500, 'p'));
}

void Routes(Router& router) {
  for (const char* method : {"GET", "POST"}) {
    router.Handle(method, "/same",
                  [](const Request& request, Response& response) { Page(request, response, true); });
    router.Handle(method, "/each",
                  [](const Request& request, Response& response) { Page(request, response, false); });
  }
  router.Handle("GET", "/", [](const Request&, Response& response) { response.AppendBody("index"); });
  router.Handle("GET", "/big",
                [](const Request&, Response& response) { response.AppendBody(std::string(3000, 'b')); });
  router.Handle("GET", "/huge",
                [](const Request&, Response& response) { response.AppendBody(std::string(10000, 'h')); });
  router.Handle("POST", "/upload",
                [](const Request&, Response& response) { response.AppendBody("uploaded"); });
  router.Handle("GET", "/oom", [](const Request&, Response&) { throw std::bad_alloc(); });
}

// A backend that sends everything at once when asked and knows of no unread socket bytes unless
// told.
class TestCore : public ConnectionCore {
 public:
  bool input_waits = false;
  int looks = 0;

  // Sends all the output, as a backend whose socket always takes it.
  std::string SendAll() {
    std::string sent;
    while (wishes().output) {
      std::string_view out = Output();
      sent.append(out);
      OnSent(out.size());
    }
    return sent;
  }

  // Sends all the output without keeping it (nothing allocated); returns how many bytes went.
  size_t Drain() {
    size_t sent = 0;
    while (wishes().output) {
      sent += Output().size();
      OnSent(Output().size());
    }
    return sent;
  }

  // Receives through the core's own room, `step` bytes at a time.
  void ReceiveInto(std::string_view bytes, size_t step) {
    while (!bytes.empty()) {
      std::span<char> room = InputRoom();
      ASSERT_FALSE(room.empty());
      size_t size = std::min({step, room.size(), bytes.size()});
      std::copy_n(bytes.data(), size, room.data());
      OnReceived(size);
      bytes.remove_prefix(size);
    }
  }

 protected:
  bool InputMayWait(bool look) override {
    if (look) ++looks;
    return input_waits;
  }
};

class Core : public ::testing::Test {
 protected:
  Core() : resources_(router_, notices_) { Routes(router_); }
  ~Core() override { core_.Release(); }

  // Feeds `bytes` through Consume in pieces of `step` and sends after each, as a backend on
  // io_uring would; returns all that was sent.
  std::string ConsumeInSteps(std::string_view bytes, size_t step) {
    std::string sent;
    for (size_t at = 0; at < bytes.size(); at += step) {
      std::string_view piece = bytes.substr(at, step);
      EXPECT_EQ(core_.Consume(piece), piece.size());
      sent += core_.SendAll();
    }
    return sent;
  }

  static size_t Count(std::string_view text, std::string_view what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
      ++count;
    }
    return count;
  }

  Router router_;
  EngineNotices notices_;
  ReactorResources resources_;
  TestCore core_;
};

constexpr std::string_view kPipelined =
    "GET / HTTP/1.1\r\n\r\n"
    "POST /upload HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
    "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
    "GET /big HTTP/1.1\r\n\r\n"
    "GET / HTTP/1.1\r\nConnection: close\r\n\r\n";

// Every split of the input gives the same answers, in order, through either way of receiving.
TEST_F(Core, PipelinedRequestsGetTheSameAnswersHoweverTheBytesArrive) {
  resources_.BeginTurn();
  core_.Start(resources_);
  std::string whole = ConsumeInSteps(kPipelined, kPipelined.size());
  core_.Release();
  ASSERT_EQ(Count(whole, "HTTP/1.1 200 OK"), 5u) << whole;
  EXPECT_LT(whole.find("index"), whole.find("uploaded"));
  EXPECT_LT(whole.find(std::string(3000, 'b')), whole.rfind("index"));
  EXPECT_EQ(Count(whole, "Connection: close"), 1u);
  for (size_t step : {1, 2, 7, 64, 4096}) {
    core_.Start(resources_);
    EXPECT_EQ(ConsumeInSteps(kPipelined, step), whole) << "Consume, step " << step;
    EXPECT_TRUE(core_.wishes().close_now) << step;
    core_.Release();
    core_.Start(resources_);
    core_.ReceiveInto(kPipelined, step);
    EXPECT_EQ(core_.SendAll(), whole) << "InputRoom, step " << step;
    EXPECT_TRUE(core_.wishes().close_now) << step;
    core_.Release();
  }
}

// `times` copies of `request`, with "{}" standing for `path`.
std::string Repeated(std::string_view request, int times, std::string_view path) {
  std::string one(request);
  for (size_t at = one.find("{}"); at != std::string::npos; at = one.find("{}", at + path.size())) {
    one.replace(at, 2, path);
  }
  std::string all;
  for (int i = 0; i < times; ++i) all += one;
  return all;
}

// Identical requests behind one another get copies of the first one's answer when its handler
// allows it: the bytes sent are those of a handler run for each request, and the handler runs
// once per run of identical heads, however the bytes arrive (a head arriving in pieces is
// copied once whole).
TEST_F(Core, IdenticalPipelinedRequestsGetCopiesOfARepeatableAnswer) {
  constexpr std::string_view kGet = "GET {} HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    const char* name;
    std::string input;  // "{}" stands for the path
    int calls;          // of the handler; 0: fewer than there are requests
  };
  const Case cases[] = {
      {"identical heads", Repeated(kGet, 4, "{}"), 1},
      {"a different head breaks the run",
       Repeated(kGet, 2, "{}") + "GET {}?x HTTP/1.1\r\nHost: a\r\n\r\n" + Repeated(kGet, 2, "{}"), 3},
      {"leading empty lines belong to the head", Repeated("\r\nGET {} HTTP/1.1\r\n\r\n", 3, "{}"), 1},
      {"HEAD", Repeated("HEAD {} HTTP/1.1\r\n\r\n", 3, "{}"), 1},
      {"HTTP/1.0 kept alive", Repeated("GET {} HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 3, "{}"), 1},
      {"requests with a body are dispatched each",
       Repeated("POST {} HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", 3, "{}"), 3},
      {"a closing request ends the run",
       Repeated(kGet, 2, "{}") + "GET {} HTTP/1.1\r\nConnection: close\r\n\r\n", 2},
      {"more than the output block holds", Repeated("GET {}?big HTTP/1.1\r\n\r\n", 7, "{}"), 0},
  };
  resources_.BeginTurn();  // one "Date" text for every answer below
  for (const Case& c : cases) {
    const std::string each = Repeated(c.input, 1, "/each");
    const std::string same = Repeated(c.input, 1, "/same");
    core_.Start(resources_);
    g_page_calls = 0;
    const std::string expected = ConsumeInSteps(each, each.size());
    const int requests = g_page_calls;
    core_.Release();
    ASSERT_GT(requests, 1) << c.name;
    // 52 cuts the second head of a run just past its request line, and leaves more than that
    // behind it in the next piece: a parser left where that head was cut would misread it.
    for (size_t step : {same.size(), size_t{1}, size_t{7}, size_t{52}, size_t{64}}) {
      resources_.repeatable().Forget();  // as a new wake-up does
      core_.Start(resources_);
      g_page_calls = 0;
      EXPECT_EQ(ConsumeInSteps(same, step), expected) << c.name << ", step " << step;
      if (c.calls != 0) {
        EXPECT_EQ(g_page_calls, c.calls) << c.name << ", step " << step;
      } else {
        EXPECT_LT(g_page_calls, requests) << c.name << ", step " << step << ": nothing was copied";
      }
      core_.Release();
    }
  }
}

// The answer kept in one wake-up serves the same request on every connection of the reactor,
// and is forgotten at the next wake-up.
TEST_F(Core, ARepeatableAnswerServesEveryConnectionOfItsWakeUpAndNoLonger) {
  constexpr std::string_view kRequest = "GET /same HTTP/1.1\r\nHost: a\r\n\r\n";
  resources_.BeginTurn();
  g_page_calls = 0;
  std::string first;
  for (int connection = 0; connection < 3; ++connection) {
    core_.Start(resources_);
    ASSERT_EQ(core_.Consume(kRequest), kRequest.size());
    const std::string sent = core_.SendAll();
    if (connection == 0) first = sent;
    EXPECT_EQ(sent, first) << "connection " << connection;
    core_.Settle();
    core_.Release();
  }
  EXPECT_EQ(g_page_calls, 1);
  resources_.BeginTurn();
  core_.Start(resources_);
  core_.Consume(kRequest);
  EXPECT_EQ(Count(core_.SendAll(), "HTTP/1.1 200 OK"), 1u);
  EXPECT_EQ(g_page_calls, 2) << "a new wake-up dispatches again";
}

// While a trace records, every request is dispatched (each is an event of its own), and so is
// every request while the server stops (each answer decides its own close).
TEST_F(Core, RepeatableAnswersAreDispatchedOneByOneWhileTracingOrStopping) {
  const std::string input = Repeated("GET /same HTTP/1.1\r\n\r\n", 3, "");
  ASSERT_TRUE(trace::StartRecording());
  core_.Start(resources_);
  g_page_calls = 0;
  core_.Consume(input);
  EXPECT_EQ(Count(core_.SendAll(), "HTTP/1.1 200 OK"), 3u);
  core_.Release();
  const trace::Recording recording = trace::StopRecording();
  EXPECT_EQ(g_page_calls, 3);
  EXPECT_EQ(std::count_if(recording.events.begin(), recording.events.end(),
                          [](const trace::Event& event) { return event.name == "request"; }),
            3);

  resources_.BeginStop();
  core_.Start(resources_);
  g_page_calls = 0;
  core_.Consume(input);
  const std::string sent = core_.SendAll();
  EXPECT_EQ(g_page_calls, 3);
  EXPECT_EQ(Count(sent, "HTTP/1.1 200 OK"), 3u);
  EXPECT_EQ(Count(sent, "Connection: close"), 1u);
  EXPECT_LT(sent.rfind("HTTP/1.1 200 OK"), sent.find("Connection: close")) << "the last answer closes";
  EXPECT_TRUE(core_.wishes().close_now);
}

// A backend's send in flight stays valid: new answers never move or overwrite it, and parsing
// waits once they no longer fit behind it.
TEST_F(Core, OutputInFlightIsNeverMovedAndParsingWaitsForIt) {
  core_.Start(resources_);
  ASSERT_EQ(core_.Consume("GET /big HTTP/1.1\r\n\r\n"), 21u);
  std::string_view in_flight = core_.Output();
  const std::string copy(in_flight);
  // The next big answer does not fit behind it: it waits in the spill area, and so does parsing;
  // the requests behind it are kept.
  constexpr std::string_view kMore =
      "GET /big HTTP/1.1\r\n\r\nGET /big HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(core_.Consume(kMore), kMore.size());
  EXPECT_EQ(std::string_view(in_flight.data(), copy.size()), copy);
  EXPECT_EQ(core_.Output().data(), in_flight.data());
  EXPECT_FALSE(core_.wishes().input) << "parsing goes on past one block plus one response";
  std::string sent = core_.SendAll();
  EXPECT_EQ(Count(sent, "HTTP/1.1 200 OK"), 4u);
  EXPECT_TRUE(core_.wishes().input);
  // A response larger than a block goes out whole.
  ASSERT_EQ(core_.Consume("GET /huge HTTP/1.1\r\n\r\n"), 22u);
  EXPECT_NE(core_.SendAll().find(std::string(10000, 'h')), std::string::npos);
}

// While parsing waits for output, a body is not read: the backend keeps the rest and offers it
// again, and nothing is lost or answered out of order.
TEST_F(Core, BytesLeftWhileParsingWaitsAreOfferedAgain) {
  core_.Start(resources_);
  const std::string input =
      "GET /big HTTP/1.1\r\n\r\nGET /big HTTP/1.1\r\n\r\n"
      "POST /upload HTTP/1.1\r\nContent-Length: 6000\r\n\r\n" +
      std::string(6000, 'x') + "GET / HTTP/1.1\r\n\r\n";
  std::string_view rest = input;
  std::string sent;
  int short_takes = 0;
  for (int turn = 0; turn < 10 && !rest.empty(); ++turn) {
    size_t taken = core_.Consume(rest);
    EXPECT_TRUE(taken == rest.size() || !core_.wishes().input) << "refused while wanting input";
    if (taken < rest.size()) ++short_takes;
    rest.remove_prefix(taken);
    sent += core_.SendAll();
  }
  EXPECT_TRUE(rest.empty());
  EXPECT_GT(short_takes, 0) << "the case of a full input block while parsing waits is not reached";
  ASSERT_EQ(Count(sent, "HTTP/1.1 200 OK"), 4u) << sent;
  EXPECT_LT(sent.rfind(std::string(3000, 'b')), sent.find("uploaded"));
  EXPECT_LT(sent.find("uploaded"), sent.find("index"));
}

struct ClosingCase {
  const char* name;
  std::string_view input;
  After after;   // the decision that rides with the last answer
  bool lingers;  // after the send: shut the write side and drain
};

// The close is decided together with the closing answer.
TEST_F(Core, ClosingAnswersCarryTheirDecision) {
  const ClosingCase cases[] = {
      {"connection close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", After::kClose, false},
      {"http/1.0", "GET / HTTP/1.0\r\n\r\n", After::kClose, false},
      {"requests behind a close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       After::kLinger, true},
      {"refused body", "POST /upload HTTP/1.1\r\nContent-Length: 4194305\r\n\r\nxx", After::kLinger, true},
      {"malformed head", "GET\r\n\r\n", After::kLinger, true},
  };
  for (const ClosingCase& c : cases) {
    core_.Start(resources_);
    core_.Consume(c.input);
    ConnectionCore::Wishes wishes = core_.wishes();
    EXPECT_TRUE(wishes.output) << c.name;
    EXPECT_FALSE(wishes.input) << c.name;
    EXPECT_EQ(wishes.after_output, c.after) << c.name;
    EXPECT_EQ(Count(core_.SendAll(), "HTTP/1.1 "), 1u) << c.name;
    wishes = core_.wishes();
    EXPECT_EQ(wishes.lingering, c.lingers) << c.name;
    EXPECT_EQ(wishes.close_now, !c.lingers) << c.name;
    if (c.lingers) {
      // What still arrives is dropped (through Consume: no room is offered), and the client's
      // end closes.
      EXPECT_TRUE(core_.InputRoom().empty()) << c.name;
      EXPECT_EQ(core_.Consume("more bytes"), 10u);
      EXPECT_FALSE(core_.wishes().output) << c.name;
      core_.OnEndOfStream();
      EXPECT_TRUE(core_.wishes().close_now) << c.name;
    }
    core_.Release();
  }
}

// A malformed head is answered 400 with its description, whatever words the client's bytes quoted
// in it hold; a read that timed out is the only 408.
TEST_F(Core, TheFailureAnswerFollowsTheFailureNotTheWordsOfItsDescription) {
  for (std::string_view input : {"timeout\r\n\r\n", "GET / HTTP/1.1\r\nbad key: timeout\r\n\r\n"}) {
    core_.Start(resources_);
    core_.Consume(input);
    const std::string sent = core_.SendAll();
    EXPECT_TRUE(sent.starts_with("HTTP/1.1 400 Bad Request\r\n")) << sent;
    EXPECT_NE(sent.find("timeout"), std::string::npos) << sent;
    core_.Release();
  }
  core_.Start(resources_);
  core_.Consume("GET / HT");
  core_.OnReceiveFailure(ETIMEDOUT);
  EXPECT_TRUE(core_.SendAll().starts_with("HTTP/1.1 408 Request Timeout\r\n"));
  core_.Release();
}

// An idle connection is its slot alone: no block and no request progress. A waiting head keeps
// its bytes in a small block and its progress; a body arriving keeps its progress only.
TEST_F(Core, IdleConnectionsHoldNoBlockAndWaitingHeadsASmallOne) {
  const size_t free_at_start = resources_.pool().free_blocks();
  const size_t progress_at_start = resources_.progress().free_count();
  core_.Start(resources_);
  core_.ReceiveInto("GET / HTTP/1.1\r\n\r\n", 4096);
  core_.SendAll();
  core_.Settle();
  EXPECT_EQ(resources_.pool().free_blocks(), free_at_start);
  EXPECT_EQ(resources_.progress().free_count(), progress_at_start);
  EXPECT_EQ(core_.standing, Standing::kIdle);
  core_.ReceiveInto("GET / HTTP/1.1\r\nHo", 4096);
  core_.Settle();
  EXPECT_EQ(resources_.pool().free_blocks(), free_at_start) << "a waiting head keeps only a small block";
  EXPECT_EQ(resources_.progress().free_count(), progress_at_start - 1);
  EXPECT_EQ(core_.standing, Standing::kHead);
  core_.ReceiveInto("st: a\r\n\r\n", 4096);
  EXPECT_NE(core_.SendAll().find("index"), std::string::npos);
  core_.Settle();
  EXPECT_EQ(resources_.progress().free_count(), progress_at_start);
  core_.ReceiveInto("POST /upload HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc", 4096);
  core_.Settle();
  EXPECT_EQ(core_.standing, Standing::kBody);
  EXPECT_EQ(core_.body_bytes, 3u);
  EXPECT_EQ(resources_.pool().free_blocks(), free_at_start);
  EXPECT_EQ(resources_.progress().free_count(), progress_at_start - 1);
  core_.ReceiveInto("defghi", 4096);
  EXPECT_NE(core_.SendAll().find("uploaded"), std::string::npos);
  core_.Settle();
  EXPECT_EQ(core_.standing, Standing::kIdle);
  EXPECT_EQ(resources_.pool().free_blocks(), free_at_start);
  EXPECT_EQ(resources_.progress().free_count(), progress_at_start);
}

// Progress given back in the middle of a request (a close by reclamation, a failure answer, a
// failed allocation) is at its start when the next request takes it.
TEST_F(Core, ProgressLeftMidRequestStartsTheNextRequestAfresh) {
  struct Case {
    const char* name;
    std::string_view input;
    bool release;  // closed as reclamation closes: Release while the request is unfinished
  };
  const Case cases[] = {
      {"head in progress", "GET /big HTTP/1.1\r\nHost: a\r\nX-Long: ", true},
      {"chunked body in progress", "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       true},
      {"malformed header", "HEAD / HTTP/1.1\r\nBad Name: x\r\n\r\n", false},
      {"failed allocation", "GET /oom HTTP/1.1\r\nHost: a\r\n\r\n", false},
  };
  TestCore next;
  for (const Case& c : cases) {
    core_.Start(resources_);
    core_.Consume(c.input);
    core_.SendAll();
    core_.Settle();
    core_.Release();
    EXPECT_TRUE(c.release || core_.closed()) << c.name;
    // In one delivery, longer than what the left parser had seen: nothing hides a stale position.
    next.Start(resources_);
    next.ReceiveInto(kPipelined, kPipelined.size());
    const std::string sent = next.SendAll();
    EXPECT_EQ(Count(sent, "HTTP/1.1 200 OK"), 5u) << c.name << ": " << sent;
    EXPECT_TRUE(next.wishes().close_now) << c.name;
    next.Release();
  }
}

// Consume answers complete requests where they are: only the output takes a block, and what
// must wait (a head still arriving) is kept.
TEST_F(Core, ConsumedRequestsAreServedInPlaceAndOnlyAPartialHeadIsKept) {
  const size_t free_at_start = resources_.pool().free_blocks();
  core_.Start(resources_);
  core_.Consume("GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(resources_.pool().free_blocks(), free_at_start - 1) << "the input was copied";
  core_.Consume("GET / HTTP/1.1\r\nHo");
  EXPECT_EQ(resources_.pool().free_blocks(), free_at_start - 2);
  core_.Consume("st: a\r\n\r\n");
  EXPECT_EQ(Count(core_.SendAll(), "HTTP/1.1 200 OK"), 3u);
}

// A failed allocation in a handler costs this connection only: the answers already due, then
// the fixed 503, then the close.
TEST_F(Core, FailedAllocationAnswersWhatWasDueThenTheFixed503) {
  resources_.BeginTurn();
  core_.Start(resources_);
  core_.Consume("GET / HTTP/1.1\r\n\r\nGET /oom HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(core_.wishes().after_output, After::kLinger);
  std::string sent = core_.SendAll();
  EXPECT_EQ(sent.find("HTTP/1.1 200 OK"), 0u) << sent;
  size_t unavailable = sent.find("HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n");
  ASSERT_NE(unavailable, std::string::npos) << sent;
  EXPECT_EQ(Count(sent, "HTTP/1.1 "), 2u) << "nothing behind the failure is answered";
  EXPECT_NE(sent.find("out of memory\n"), std::string::npos);
}

// Steady serving allocates nothing: blocks and request progress come from the reactor's pools
// and go back to them, whichever way the bytes arrive, whole or with the head cut in two.
TEST_F(Core, SteadyServingAllocatesNothing) {
  constexpr std::string_view kShapes[] = {
      "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
      "POST /upload HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
      "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\nPOST /upload HTTP/1.1\r\nContent-Length: 1\r\n\r\nx",
  };
  core_.Start(resources_);
  auto round = [this, &kShapes] {
    size_t sent = 0;
    for (std::string_view shape : kShapes) {
      for (size_t cut : {shape.size(), size_t{10}}) {
        core_.ReceiveInto(shape, cut);
        core_.Settle();
        sent += core_.Drain();
        core_.Settle();
        core_.Consume(shape.substr(0, cut));
        core_.Settle();
        core_.Consume(shape.substr(cut));
        sent += core_.Drain();
        core_.Settle();
      }
    }
    return sent;
  };
  const size_t per_round = round();  // the pools and the response's buffers reach their size
  size_t sent = 0;
  int allocations = 0;
  {
    kv::testing::AllocationCount counter;
    for (int i = 0; i < 3; ++i) sent += round();
    allocations = counter.count();
  }
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(sent, 3 * per_round);
  EXPECT_GT(per_round, 16 * std::string_view("HTTP/1.1 200 OK").size());
  EXPECT_EQ(core_.standing, Standing::kIdle);
}

// A backend may submit the close linked behind the send: it must be told only with the output that
// holds the closing answer, or the answers behind a full block are cut off.
TEST_F(Core, TheCloseIsAnnouncedOnlyWithTheOutputThatHoldsTheClosingAnswer) {
  core_.Start(resources_);
  core_.Consume("GET /big HTTP/1.1\r\n\r\nGET /big HTTP/1.1\r\nConnection: close\r\n\r\n");
  std::vector<After> announced;
  std::string sent;
  while (core_.wishes().output) {
    std::string_view out = core_.Output();
    announced.push_back(core_.wishes().after_output);
    EXPECT_EQ(announced.back() == After::kClose, out.find("Connection: close") != out.npos)
        << "send " << announced.size();
    sent.append(out);
    core_.OnSent(out.size());
  }
  EXPECT_EQ(announced, (std::vector<After>{After::kSendMore, After::kClose}))
      << "the closing answer is meant to wait behind a full block";
  EXPECT_EQ(Count(sent, "HTTP/1.1 200 OK"), 2u);
  EXPECT_TRUE(core_.wishes().close_now);
}

TEST_F(Core, StoppingClosesTheIdleAndClosesAfterTheLastRequestThatArrived) {
  core_.Start(resources_);
  core_.Consume("GET / HTTP/1.1\r\n\r\n");
  core_.SendAll();
  resources_.BeginStop();
  // A request waits in the socket: the connection stays for it, and its answer closes.
  core_.input_waits = true;
  core_.OnStop();
  EXPECT_FALSE(core_.wishes().close_now);
  core_.input_waits = false;
  core_.Consume("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(core_.wishes().after_output, After::kClose);
  core_.SendAll();
  EXPECT_TRUE(core_.wishes().close_now);
  core_.Release();
  // One that has just begun to wait is left open for a request that may be on its way...
  core_.Start(resources_);
  core_.looks = 0;
  core_.OnStop();
  EXPECT_FALSE(core_.wishes().close_now);
  // ...and closes, after one look, once it has waited for the grace time.
  core_.held_since_us = resources_.turn_us() - kStopIdleGraceUs;
  core_.OnStop();
  EXPECT_TRUE(core_.wishes().close_now);
  EXPECT_EQ(core_.looks, 1);
}

}  // namespace
}  // namespace kv::http
