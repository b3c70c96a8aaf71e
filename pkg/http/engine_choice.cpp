/*
 * Settles the backend through early returns that share one EngineChoice: it starts as epoll and
 * becomes io_uring only once the probe has succeeded and the offer includes it.
 */
#include "pkg/http/engine_choice.h"

#include "pkg/http/engine/uring/uring_ring.h"

namespace kv::http {

std::string_view EngineName(Engine engine) { return engine == Engine::kIoUring ? "io_uring" : "epoll"; }

Result<EngineChoice> ChooseEngine(const char* forced, UringOffer offer, Error (*probe)()) {
  // Unset and empty merge here; a string_view must not be built from a null pointer.
  const std::string_view wanted = forced == nullptr ? std::string_view() : forced;
  EngineChoice choice;
  if (wanted == "epoll") return choice;
  if (!wanted.empty() && wanted != "io_uring") {
    return Error::Failure(std::string(kEngineVariable) + "=\"" + std::string(wanted) +
                          "\" names no engine (epoll or io_uring)");
  }
  // Set before the probe so that both refusal returns below carry it; only the io_uring path
  // clears it.
  choice.forced_fallback = !wanted.empty();
  if (wanted.empty() && offer == UringOffer::kWhenForced) return choice;
  // The kernel's refusal first: it is what an operator can act on.
  if (Error refused = probe(); !refused.ok()) {
    choice.refusal = std::string(refused.message());
    return choice;
  }
  if (offer == UringOffer::kNone) {
    choice.refusal = "this build has no io_uring backend";
    return choice;
  }
  choice.engine = Engine::kIoUring;
  choice.forced_fallback = false;
  return choice;
}

Error ProbeIoUring() { return UringRing::Probe(); }

}  // namespace kv::http
