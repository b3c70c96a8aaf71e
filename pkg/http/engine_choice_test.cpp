// The engine choice: the variable's values, the kernel's refusals and the fallback.
#include "pkg/http/engine_choice.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace kv::http {
namespace {

int Allowed() { return 0; }
int Refused() { return EPERM; }
int TooOld() { return ENOSYS; }
// Records a failure yet returns 0, so the test carries on; its address also marks the epoll row in
// the last check of the loop.
int NeverAsked() {
  ADD_FAILURE() << "the kernel was probed although epoll was asked for";
  return 0;
}

struct Case {
  const char* forced;
  bool offered;
  int (*probe)();
  Engine engine;
  bool forced_fallback;
  const char* refusal;  // a part of it
};

TEST(EngineChoice, FollowsTheVariableAndTheKernel) {
  // The last row fails on both counts, not offered and refused with EPERM, and pins that the
  // kernel's reason is the one reported.
  const Case cases[] = {
      {nullptr, true, Allowed, Engine::kIoUring, false, ""},
      {"", true, Allowed, Engine::kIoUring, false, ""},
      {"io_uring", true, Allowed, Engine::kIoUring, false, ""},
      {"epoll", true, NeverAsked, Engine::kEpoll, false, ""},
      // Refused by the kernel: epoll, quietly unless io_uring was asked for by name.
      {nullptr, true, Refused, Engine::kEpoll, false, "io_uring_setup: Operation not permitted"},
      {nullptr, true, TooOld, Engine::kEpoll, false, "io_uring_setup: Function not implemented"},
      {"io_uring", true, Refused, Engine::kEpoll, true, "Operation not permitted"},
      {"io_uring", false, Allowed, Engine::kEpoll, true, "no io_uring backend"},
      {nullptr, false, Allowed, Engine::kEpoll, false, "no io_uring backend"},
      {nullptr, false, Refused, Engine::kEpoll, false, "Operation not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forced == nullptr ? "(unset)" : c.forced);
    Result<EngineChoice> choice = ChooseEngine(c.forced, c.offered, c.probe);
    ASSERT_TRUE(choice.ok()) << choice.error().message();
    EXPECT_EQ(choice->engine, c.engine);
    EXPECT_EQ(choice->forced_fallback, c.forced_fallback);
    EXPECT_NE(choice->refusal.find(c.refusal), std::string::npos) << choice->refusal;
    // Searching for "" succeeds in any string, so the check above proves nothing for rows with an
    // empty part; this one demands an empty refusal exactly when io_uring was chosen or epoll was
    // asked for.
    EXPECT_EQ(choice->refusal.empty(), c.engine == Engine::kIoUring || c.probe == NeverAsked);
  }
}

TEST(EngineChoice, RefusesAValueThatNamesNoEngine) {
  // Matching is exact: another case, a hyphen for the underscore or a trailing space is refused,
  // even where a ring could be set up.
  for (const char* wrong : {"uring", "EPOLL", "io-uring", "epoll "}) {
    Result<EngineChoice> choice = ChooseEngine(wrong, true, Allowed);
    ASSERT_FALSE(choice.ok()) << wrong;
    EXPECT_EQ(choice.error().message(), "KESTREL_VITRINE_ENGINE=\"" + std::string(wrong) +
                                            "\" names no engine (epoll or io_uring)");
  }
}

// Both strings are values ChooseEngine accepts, so a name from EngineName can be given back
// through the variable.
TEST(EngineChoice, NamesEachEngineAsTheVariableSpellsIt) {
  EXPECT_EQ(EngineName(Engine::kEpoll), "epoll");
  EXPECT_EQ(EngineName(Engine::kIoUring), "io_uring");
}

}  // namespace
}  // namespace kv::http
