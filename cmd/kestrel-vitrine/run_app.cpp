// runApp: the start of the web service, from the option values to the serve loop.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/kestrel-vitrine/app.h"
#include "cmd/kestrel-vitrine/graceful_stop.h"
#include "pkg/base/process_control.h"
#include "pkg/cli/program_options.h"
#include "pkg/config/url_reference.h"
#include "pkg/http/engine_choice.h"
#include "pkg/http/server.h"
#include "pkg/profiling/service/service.h"
#include "pkg/server/new_server.h"
#include "pkg/utils/logger.h"

namespace kv::app {
namespace {

constexpr std::string_view kCaller = "runApp";

// Closes the listener when runApp is left by unwinding. The regular ways out end the process
// through LogFatalDefaultFormat first, so on those paths this never runs.
class ListenerGuard {
 public:
  explicit ListenerGuard(UniqueFd listener) : fd_(listener.release()) {}
  ~ListenerGuard() { Close(); }
  ListenerGuard(const ListenerGuard&) = delete;
  ListenerGuard& operator=(const ListenerGuard&) = delete;

  int fd() const { return fd_; }

  // Closes it now (once): after a graceful stop, so that its port is free before the process
  // ends rather than whenever the kernel tears down what the process left.
  void Close() {
    if (fd_ < 0) return;
    if (::close(std::exchange(fd_, -1)) != 0) {
      utils::LogErrorDefaultFormat(kProgramName, kCaller, ErrnoError(errno), "ln.Close()");
    }
  }

 private:
  int fd_;
};

// The engine's reports under pressure, one warning record a second at most per kind. Out of
// memory for the record itself, it is dropped: the next one still says how many.
void LogEngineNotice(http::EngineNoticeKind kind, uint64_t connections) {
  try {
    const std::string_view message = kind == http::EngineNoticeKind::kReclaimed
                                         ? "connections reclaimed"
                                         : "allocation failed";
    utils::Logger->Log(utils::kWarnLevel, message,
                       {{"closed", static_cast<int64_t>(connections)}});
  } catch (const std::bad_alloc&) {
  }
}

void LogStartupRecords(const cli::FlagValues& c) {
  const int64_t port = c.Integer(cli::program::kPort);
  const std::string address = c.Text(cli::program::kAddress);
  const bool profile = c.Boolean(cli::program::kProfile);
  utils::Logger->Log(utils::kDebugLevel, "Programm Arguments",
                     {{"Port", port}, {"Address", address}, {"Profiling", profile}});
  utils::Logger->Log(utils::kDebugLevel, "started",
                     {{"appStart", std::string(kProgramName)},
                      {"listenOn", address + ":" + std::to_string(port)}});
}

// io_uring serves wherever the kernel allows it, epoll where it does not or where
// KESTREL_VITRINE_ENGINE asks for it.
constexpr http::UringOffer kUringOffer = http::UringOffer::kPreferred;

// The engine is chosen once, before the listener opens; a value of the variable that names no
// engine ends the start like any other setting that cannot be used. The debug record names the
// engine in use; a forced io_uring that cannot be had is served on epoll, with a warning.
http::Engine ChooseEngine() {
  Result<http::EngineChoice> choice = http::ChooseEngine(
      std::getenv(std::string(http::kEngineVariable).c_str()), kUringOffer, http::ProbeIoUring);
  if (!choice.ok()) utils::LogFatalDefaultFormat(kProgramName, kCaller, choice.error(), "engine");
  const std::string engine(http::EngineName(choice->engine));
  if (choice->forced_fallback) {
    utils::Logger->Log(utils::kWarnLevel, "engine fallback",
                       {{"wanted", std::string("io_uring")}, {"engine", engine},
                        {"reason", choice->refusal}});
  }
  utils::LogFields fields = {{"engine", engine}};
  if (!choice->refusal.empty()) fields.emplace("refused", choice->refusal);
  utils::Logger->Log(utils::kDebugLevel, "engine", fields);
  return choice->engine;
}

}  // namespace

void runApp(const cli::FlagValues& c) {
  // Before any thread starts, so that every thread leaves the stop signals to the graceful stop.
  BlockStopSignals();
  LogStartupRecords(c);
  const http::Engine engine = ChooseEngine();

  http::RaiseOpenFileLimit();
  Result<UniqueFd> listener =
      http::ListenTcp4(c.Text(cli::program::kAddress), c.Integer(cli::program::kPort));
  if (!listener.ok()) {
    utils::LogFatalDefaultFormat(kProgramName, kCaller, listener.error(), "net.listen");
  }
  ListenerGuard guard(std::move(listener).value());

  http::HttpServer server({.engine = engine, .notice = LogEngineNotice});
  std::thread stop = StartGracefulStop(server);
  // The cmdline endpoint shows a configuration URL's password as every message does: "***".
  if (c.Boolean(cli::program::kProfile)) profiling::StartProfilingService(config::RedactPassword);
  server::NewServer(server.router());

  const Error served = server.Serve(guard.fd());
  // Serving ends without a failure when a graceful stop shut the listener: that stop ends the
  // process, and this thread waits for it.
  // The listener is shut and let go of by then: closing it frees its port for a restart.
  if (served.ok() && server.stop_begun()) {
    guard.Close();
    stop.join();
  }
  utils::LogFatalDefaultFormat(kProgramName, kCaller, served, "http.Serve");
}

}  // namespace kv::app
