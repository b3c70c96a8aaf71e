// EngineChoice: which backend moves the server's bytes, chosen once at start.
//
// io_uring when the kernel lets this process set up a ring and use it, epoll when it does not: a
// kernel too old for it (ENOSYS, or EINVAL for a setup or a registration it does not know),
// kernel.io_uring_disabled, a seccomp filter or a container runtime that refuses io_uring_setup,
// io_uring_register or io_uring_enter (EPERM). The environment variable
// KESTREL_VITRINE_ENGINE forces one ("epoll" or "io_uring"), for tests and for operators; empty or
// unset leaves the choice to the kernel. A forced io_uring that the kernel refuses falls back to
// epoll too, and the choice says why, so the caller can warn: a server that does not start over
// a tuning knob would be worse. Any other value is refused.
//
// Pure apart from the probe, which sets up and tears down one small ring. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace kv::http {

enum class Engine : uint8_t { kEpoll, kIoUring };

inline constexpr std::string_view kEngineVariable = "KESTREL_VITRINE_ENGINE";

std::string_view EngineName(Engine engine);

struct EngineChoice {
  Engine engine = Engine::kEpoll;
  // Why io_uring is not used: the kernel's refusal, or that the server has no such backend (""
  // when it is used, or when epoll was asked for).
  std::string refusal;
  // io_uring was asked for by name and is not used: worth a warning.
  bool forced_fallback = false;
};

// What the server offers of io_uring: nothing, io_uring only when the variable asks for it (epoll
// stays the default), or io_uring wherever the kernel allows it.
enum class UringOffer : uint8_t { kNone, kWhenForced, kPreferred };

// `forced` is the variable's value (null when unset); `probe` returns an ok Error when io_uring
// can serve here, else the refusal of the call that failed. Fails only for a value that names no
// engine.
Result<EngineChoice> ChooseEngine(const char* forced, UringOffer offer, Error (*probe)());

// The probe for ChooseEngine: tries every io_uring call the reactors rely on (setup, register,
// enter) on one small ring and tears it down, so that a refusal of any of them serves on epoll
// rather than failing the start or leaving the port unanswered.
Error ProbeIoUring();

}  // namespace kv::http
