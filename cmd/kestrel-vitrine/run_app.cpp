// runApp: the start of the web service, from the option values to the serve loop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
#include "pkg/base/service_manager.h"
#include "pkg/cli/program_options.h"
#include "pkg/config/url_reference.h"
#include "pkg/http/engine_choice.h"
#include "pkg/http/server.h"
#include "pkg/profiling/service/service.h"
#include "pkg/server/new_server.h"
#include "pkg/server/render_buffer_pool.h"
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
    const std::string_view message =
        kind == http::EngineNoticeKind::kReclaimed ? "connections reclaimed" : "allocation failed";
    utils::Logger->Log(utils::kWarnLevel, message, {{"closed", static_cast<int64_t>(connections)}});
  } catch (const std::bad_alloc&) {
  }
}

void LogStartupRecords(const cli::FlagValues& c) {
  const int64_t port = c.Integer(cli::program::kPort);
  const std::string address = c.Text(cli::program::kAddress);
  const bool profile = c.Boolean(cli::program::kProfile);
  utils::Logger->Log(utils::kDebugLevel, "Programm Arguments",
                     {{"Port", port}, {"Address", address}, {"Profiling", profile}});
  utils::Logger->Log(
      utils::kDebugLevel, "started",
      {{"appStart", std::string(kProgramName)}, {"listenOn", address + ":" + std::to_string(port)}});
}

// io_uring serves wherever the kernel allows it, epoll where it does not or where
// KESTREL_VITRINE_ENGINE asks for it.
constexpr http::UringOffer kUringOffer = http::UringOffer::kPreferred;

// The engine is chosen once, before the listener opens; a value of the variable that names no
// engine ends the start like any other setting that cannot be used. An ordinary start adds no
// record to the start-up records: a forced io_uring that cannot be had is served on epoll with a
// warning, and otherwise the process's descriptors show the engine (an io_uring instance is an
// "[io_uring]" descriptor).
http::Engine ChooseEngine() {
  Result<http::EngineChoice> choice = http::ChooseEngine(
      std::getenv(std::string(http::kEngineVariable).c_str()), kUringOffer, http::ProbeIoUring);
  if (!choice.ok()) utils::LogFatalDefaultFormat(kProgramName, kCaller, choice.error(), "engine");
  const std::string engine(http::EngineName(choice->engine));
  if (choice->forced_fallback) {
    utils::Logger->Log(
        utils::kWarnLevel, "engine fallback",
        {{"wanted", std::string("io_uring")}, {"engine", engine}, {"reason", choice->refusal}});
  }
  return choice->engine;
}

// "address:port" of a listening IPv4 socket; "" for another kind.
std::string ListeningOn(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 || address.sin_family != AF_INET) {
    return "";
  }
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// The listener a service manager (or the previous image, at a reload) passed, or else one of its
// own on address:port. A passed one serves as it is: its address is the socket unit's. A port or
// address given for this start that the passed socket does not have is named in a warning.
struct Listening {
  UniqueFd fd;
  // Held by a service manager too (its socket unit): a stop leaves it listening for the next
  // instance. One this program opened (or its previous image did) is shut at a stop.
  bool shared = false;
};

Listening OpenListener(const cli::FlagValues& c) {
  Result<PassedListener> passed = TakeKeptListener();
  if (!passed.ok()) utils::LogFatalDefaultFormat(kProgramName, kCaller, passed.error(), "net.listen");
  if (passed->fd.valid()) {
    const std::string on = ListeningOn(passed->fd.get());
    const std::string asked =
        c.Text(cli::program::kAddress) + ":" + std::to_string(c.Integer(cli::program::kPort));
    utils::Logger->Log(utils::kDebugLevel, "listener passed", {{"listenOn", on}});
    if ((c.WasSet(cli::program::kPort) || c.WasSet(cli::program::kAddress)) && on != asked) {
      utils::Logger->Log(utils::kWarnLevel, "listener passed", {{"listenOn", on}, {"configured", asked}});
    }
    return {std::move(passed->fd), !passed->own};
  }
  Result<UniqueFd> own = http::ListenTcp4(c.Text(cli::program::kAddress), c.Integer(cli::program::kPort));
  if (!own.ok()) utils::LogFatalDefaultFormat(kProgramName, kCaller, own.error(), "net.listen");
  return {std::move(own).value(), false};
}

// For ExecuteAgainWithListener: set once before the stop thread starts.
struct HandOver {
  int fd = -1;
  bool own = true;
} g_hand_over;

Error ExecuteAgainWithListener() { return ExecuteAgain(g_hand_over.fd, g_hand_over.own); }

}  // namespace

void runApp(const cli::FlagValues& c) {
  // Before any thread starts, so that every thread leaves the stop signals to the graceful stop.
  BlockStopSignals();
  LogStartupRecords(c);
  const http::Engine engine = ChooseEngine();

  http::RaiseOpenFileLimit();
  Listening listening = OpenListener(c);
  ListenerGuard guard(std::move(listening.fd));
  g_hand_over = {guard.fd(), !listening.shared};

  http::HttpServer server({.engine = engine,
                           .notice = LogEngineNotice,
                           .thread_start = server::RenderBufferPool::PrepareThisThread});
  std::thread stop = StartGracefulStop(server, {.listener_shared = listening.shared,
                                                .check_settings = CheckSettingsAgain,
                                                .execute_again = ExecuteAgainWithListener});
  // The cmdline endpoint shows a configuration URL's password as every message does: "***".
  if (c.Boolean(cli::program::kProfile)) profiling::StartProfilingService(config::RedactPassword);
  server::NewServer(server.router());

  // The listener listens: what connects from now on waits in its queue until the reactors take it.
  (void)NotifyServiceManager("READY=1\nSTATUS=serving on " + ListeningOn(guard.fd()));
  const Error served = server.Serve(guard.fd());
  // Serving ends without a failure when a graceful stop shut the listener: that stop ends the
  // process, and this thread waits for it.
  // A listener the stop shut down is let go of by then: closing it frees its port for a restart
  // (one kept listening stays open for whoever holds it too, or for the next image).
  if (served.ok() && server.stop_begun()) {
    if (server.listener_shut_down()) guard.Close();
    stop.join();
  }
  utils::LogFatalDefaultFormat(kProgramName, kCaller, served, "http.Serve");
}

}  // namespace kv::app
