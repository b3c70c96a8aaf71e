// The engine choice: the variable's values, the kernel's refusals and the fallback.
#include "pkg/http/engine_choice.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace kv::http {
namespace {

// Probes with fixed outcomes, so that the cases do not depend on the kernel the test runs on. They
// are plain functions because ChooseEngine takes a function pointer.
Error Allowed() { return Error(); }
Error Refused() { return ErrnoError("io_uring_setup", EPERM); }
Error TooOld() { return ErrnoError("io_uring_setup", ENOSYS); }
Error RegisterRefused() { return ErrnoError("io_uring_register_buf_ring", EINVAL); }
Error EnterRefused() { return ErrnoError("io_uring_enter", EPERM); }
// Marks the rows that must return before the probe. ADD_FAILURE records the failure without ending
// the test, so an ok Error still has to be returned.
Error NeverAsked() {
  ADD_FAILURE() << "the kernel was probed although epoll was asked for";
  return Error();
}

constexpr UringOffer kNone = UringOffer::kNone;
constexpr UringOffer kForced = UringOffer::kWhenForced;
constexpr UringOffer kPreferred = UringOffer::kPreferred;

struct Case {
  const char* forced;
  UringOffer offer;
  Error (*probe)();
  Engine engine;
  bool forced_fallback;
  // Looked up as a substring. An empty one is found in any text, so for those rows the emptiness
  // check at the end of the loop does the work.
  const char* refusal;  // a part of it
};

TEST(EngineChoice, FollowsTheVariableAndTheKernel) {
  const Case cases[] = {
      {nullptr, kPreferred, Allowed, Engine::kIoUring, false, ""},
      {"", kPreferred, Allowed, Engine::kIoUring, false, ""},
      {"io_uring", kPreferred, Allowed, Engine::kIoUring, false, ""},
      {"epoll", kPreferred, NeverAsked, Engine::kEpoll, false, ""},
      // Refused by the kernel: epoll, quietly unless io_uring was asked for by name.
      {nullptr, kPreferred, Refused, Engine::kEpoll, false, "io_uring_setup: Operation not permitted"},
      {nullptr, kPreferred, TooOld, Engine::kEpoll, false, "io_uring_setup: Function not implemented"},
      {"io_uring", kPreferred, Refused, Engine::kEpoll, true, "Operation not permitted"},
      // A ring that can be set up but not used is refused all the same, naming the call.
      {nullptr, kPreferred, RegisterRefused, Engine::kEpoll, false,
       "io_uring_register_buf_ring: Invalid argument"},
      {"io_uring", kPreferred, EnterRefused, Engine::kEpoll, true, "io_uring_enter: Operation not permitted"},
      // Offered only when asked for: epoll unless the variable says io_uring.
      {nullptr, kForced, NeverAsked, Engine::kEpoll, false, ""},
      {"", kForced, NeverAsked, Engine::kEpoll, false, ""},
      {"io_uring", kForced, Allowed, Engine::kIoUring, false, ""},
      {"io_uring", kForced, TooOld, Engine::kEpoll, true, "Function not implemented"},
      // Not offered at all.
      {"io_uring", kNone, Allowed, Engine::kEpoll, true, "no io_uring backend"},
      {nullptr, kNone, Allowed, Engine::kEpoll, false, "no io_uring backend"},
      {nullptr, kNone, Refused, Engine::kEpoll, false, "Operation not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forced == nullptr ? "(unset)" : c.forced);
    Result<EngineChoice> choice = ChooseEngine(c.forced, c.offer, c.probe);
    // Fatal, because the checks below read the value, which exists only in an ok result.
    ASSERT_TRUE(choice.ok()) << choice.error().message();
    EXPECT_EQ(choice->engine, c.engine);
    EXPECT_EQ(choice->forced_fallback, c.forced_fallback);
    EXPECT_NE(choice->refusal.find(c.refusal), std::string::npos) << choice->refusal;
    // A refusal is empty exactly when io_uring was chosen or the probe was not reached. With
    // {nullptr, kNone, Allowed} the probe succeeds but epoll is chosen, so both sides are false;
    // with {"epoll", kPreferred, NeverAsked} both are true.
    EXPECT_EQ(choice->refusal.empty(), c.engine == Engine::kIoUring || c.probe == NeverAsked);
  }
}

// The values are near misses in spelling, case, hyphen and trailing space, so the match has to be
// exact. With kPreferred and Allowed an ignored value would end in io_uring, which leaves the
// value itself as the only cause of an error.
TEST(EngineChoice, RefusesAValueThatNamesNoEngine) {
  for (const char* wrong : {"uring", "EPOLL", "io-uring", "epoll "}) {
    Result<EngineChoice> choice = ChooseEngine(wrong, kPreferred, Allowed);
    ASSERT_FALSE(choice.ok()) << wrong;
    EXPECT_EQ(choice.error().message(),
              "KESTREL_VITRINE_ENGINE=\"" + std::string(wrong) + "\" names no engine (epoll or io_uring)");
  }
}

// ChooseEngine compares the variable with these same two spellings, so a printed name can be set
// as the variable's value.
TEST(EngineChoice, NamesEachEngineAsTheVariableSpellsIt) {
  EXPECT_EQ(EngineName(Engine::kEpoll), "epoll");
  EXPECT_EQ(EngineName(Engine::kIoUring), "io_uring");
}

}  // namespace
}  // namespace kv::http
