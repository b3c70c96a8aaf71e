#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "pkg/server/copyright_component.h"
#include "pkg/server/index_component.h"
#include "pkg/server/render_buffer_pool.h"

namespace kv::server {
namespace {

// A NowFunction is a plain function pointer and cannot carry state, so the fake time lives in a
// global. Nothing resets it between tests: set it before rendering with FakeNow.
std::time_t g_fake_now = 0;
std::time_t FakeNow() { return g_fake_now; }

// 2026-01-01T00:00:00Z.
constexpr std::time_t kNewYear2026Utc = 1767225600;

// Switches the process's local time zone for one test and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // Copied into a string, because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was unset, which the destructor restores differently from a TZ set to an empty
  // string.
  std::optional<std::string> old_;
};

// A writer that is not an in-memory buffer: records each write, optionally failing one.
class RecordingWriter final : public OutputWriter {
 public:
  explicit RecordingWriter(int fail_at = -1) : fail_at_(fail_at) {}
  Error Write(std::string_view bytes) override {
    // Compares the count of writes recorded so far, so 0 fails the first write and the default -1
    // never matches. A failed write is not recorded, so later ones fail too.
    if (static_cast<int>(writes.size()) == fail_at_) return Error::Failure("socket went away");
    writes.emplace_back(bytes);
    return Error();
  }
  std::vector<std::string> writes;

 private:
  int fail_at_;
};

class LeakingChild final : public Component {
 public:
  Error Render(const RenderContext&, OutputWriter& writer) const override {
    return writer.Write("<p>child content</p>");
  }
};

std::string RenderToString(const Component& component, const RenderContext& context = {}) {
  std::string out;
  BufferWriter writer(out);
  Error e = component.Render(context, writer);
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(e.ok()) << e.message();
  return out;
}

TEST(IndexComponent, RendersTheCopyrightLineAndNothingElse) {
  ScopedTimeZone utc("UTC0");
  g_fake_now = kNewYear2026Utc + 3600;
  const std::string body = RenderToString(IndexComponent("test", &FakeNow));
  EXPECT_EQ(body, R"(<div class="copyright">&copy; 2026</div>)");
  // 23 bytes of opening tag, 7 of sign and space, 4 of year and 6 of closing tag.
  EXPECT_EQ(body.size(), 40u);
}

TEST(IndexComponent, OnTheSystemClockShowsTheCurrentLocalYear) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ASSERT_NE(localtime_r(&now, &local), nullptr);
  const std::string year = std::to_string(local.tm_year + 1900);
  const std::string body = RenderToString(IndexComponent("ignored title"));
  EXPECT_EQ(body, R"(<div class="copyright">&copy; )" + year + "</div>");
  EXPECT_EQ(body.size(), 36u + year.size());
}

struct YearCase {
  const char* tz;
  std::time_t utc;
  const char* year;
};

TEST(CopyrightComponent, YearFollowsTheLocalTimeZone) {
  // In a POSIX TZ string the offset counts westward, so EST5 is behind UTC and KIT-14 ahead of it.
  // In the second row 23:59:59 UTC on 31 December is 13:59:59 on 1 January locally. Keep the first
  // two rows adjacent: they show that the line kept per thread is not reused after a zone change.
  const YearCase cases[] = {
      {"UTC0", kNewYear2026Utc - 1, "2025"},
      // The same second once more in another zone: the zone's year, not the last render's.
      {"KIT-14", kNewYear2026Utc - 1, "2026"},
      {"UTC0", kNewYear2026Utc, "2026"},
      // Five hours behind UTC: one second after local midnight the new year shows...
      {"EST5", kNewYear2026Utc + 5 * 3600 + 1, "2026"},
      // ...and one second before it the old year still does, though UTC is already in 2026.
      {"EST5", kNewYear2026Utc + 5 * 3600 - 1, "2025"},
      // Fourteen hours ahead: the new year arrives while UTC is still on 31 December.
      {"KIT-14", kNewYear2026Utc - 14 * 3600 + 1, "2026"},
      {"KIT-14", kNewYear2026Utc - 14 * 3600 - 1, "2025"},
  };
  for (const YearCase& c : cases) {
    ScopedTimeZone zone(c.tz);
    g_fake_now = c.utc;
    EXPECT_EQ(RenderToString(CopyrightComponent(&FakeNow)),
              std::string(R"(<div class="copyright">&copy; )") + c.year + "</div>")
        << c.tz << " at " << c.utc;
  }
}

TEST(CopyrightComponent, ReadsTheYearAnewAtEveryRender) {
  ScopedTimeZone utc("UTC0");
  // Built before the clock is set: only the function pointer is stored, and the time is read
  // inside Render.
  const CopyrightLine line = CopyrightComponent(&FakeNow);
  g_fake_now = kNewYear2026Utc - 1;
  EXPECT_NE(RenderToString(line).find("2025"), std::string::npos);
  g_fake_now = kNewYear2026Utc;
  EXPECT_NE(RenderToString(line).find("2026"), std::string::npos);
}

TEST(CopyrightComponent, TimeWithoutALocalDateIsARenderFailure) {
  // With a 64-bit time_t this year does not fit the int tm_year, so localtime_r returns null and
  // the render fails before writing anything.
  g_fake_now = std::numeric_limits<std::time_t>::max();
  std::string out;
  BufferWriter writer(out);
  const Error e = CopyrightComponent(&FakeNow).Render(RenderContext(), writer);
  EXPECT_FALSE(e.ok());
  EXPECT_TRUE(out.empty());
}

TEST(Components, OtherWritersGetOneCopyOfAPooledBufferThatIsReleased) {
  ScopedTimeZone utc("UTC0");
  g_fake_now = kNewYear2026Utc;
  const auto before = RenderBufferPool::ThisThreadCounters();
  RecordingWriter writer;
  ASSERT_TRUE(IndexComponent("test", &FakeNow).Render(RenderContext(), writer).ok());
  const auto after = RenderBufferPool::ThisThreadCounters();

  ASSERT_EQ(writer.writes.size(), 1u);
  EXPECT_EQ(writer.writes[0], R"(<div class="copyright">&copy; 2026</div>)");
  // The index page takes one buffer; the copyright line inside it writes straight into it.
  EXPECT_EQ(after.taken - before.taken, 1u);
  EXPECT_EQ(after.released - before.released, 1u);
}

TEST(Components, InMemoryWritersAreWrittenStraightWithoutAPooledBuffer) {
  const auto before = RenderBufferPool::ThisThreadCounters();
  const std::string body = RenderToString(IndexComponent("test"));
  const auto after = RenderBufferPool::ThisThreadCounters();
  EXPECT_FALSE(body.empty());
  EXPECT_EQ(after.taken, before.taken);
}

TEST(Components, AWriteFailureIsReturnedUnchangedAndTheBufferReleased) {
  const auto before = RenderBufferPool::ThisThreadCounters();
  // The first write fails, so the message must come through as the writer gave it and nothing is
  // recorded.
  RecordingWriter writer(/*fail_at=*/0);
  const Error e = CopyrightComponent().Render(RenderContext(), writer);
  const auto after = RenderBufferPool::ThisThreadCounters();
  EXPECT_EQ(e.message(), "socket went away");
  EXPECT_TRUE(writer.writes.empty());
  EXPECT_EQ(after.taken - before.taken, after.released - before.released);
}

TEST(Components, ClearTheChildrenSlotAndNeverRenderChildren) {
  const LeakingChild child;
  for (const bool index : {true, false}) {
    RenderScope scope;
    // The slot must end up null even though neither component shows children; otherwise a later
    // component in the same scope could pick them up.
    scope.children = &child;
    const std::string body = index ? RenderToString(IndexComponent("test"), RenderContext(&scope))
                                   : RenderToString(CopyrightComponent(), RenderContext(&scope));
    EXPECT_EQ(body.find("child content"), std::string::npos);
    EXPECT_EQ(scope.children, nullptr) << (index ? "index" : "copyright");
  }
}

TEST(RenderContext, ContextWithoutScopeDerivesOneWithTheFreshScope) {
  RenderScope fresh;
  const RenderContext bare;
  EXPECT_EQ(bare.WithScope(fresh).scope(), &fresh);

  RenderScope own;
  const RenderContext scoped(&own);
  // A scope already carried wins over the fresh one, so nested components share what the outer
  // render remembers.
  EXPECT_EQ(scoped.WithScope(fresh).scope(), &own);
}

}  // namespace
}  // namespace kv::server
