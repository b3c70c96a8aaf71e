// EngineChoice: which backend moves the server's bytes, chosen once at start.
//
// io_uring when the kernel lets this process set up a ring, epoll when it does not: a kernel too
// old for it (ENOSYS, or EINVAL for a setup it does not know), kernel.io_uring_disabled, a seccomp
// filter or a container runtime that refuses io_uring_setup (EPERM). The environment variable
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

// `forced` is the variable's value (null when unset). `uring_offered` says whether this server
// has an io_uring backend at all; `probe` returns 0 when a ring can be set up here, else the errno
// of io_uring_setup. Fails only for a value that names no engine.
Result<EngineChoice> ChooseEngine(const char* forced, bool uring_offered, int (*probe)());

// The probe for ChooseEngine: sets up one small ring and tears it down.
int ProbeIoUring();

}  // namespace kv::http
