/*
 * Checks that an Error keeps its kind, errno value and text apart, also through Wrap, and that a
 * Result holds either a value or an Error. The expected system messages are in glibc's wording for
 * the C locale, so another C library may fail them.
 */
#include "pkg/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "pkg/base/result.h"

namespace kv {
namespace {

TEST(Error, DefaultIsOkAndFailureCarriesItsText) {
  Error none;
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.message(), "");
  Error failed = Error::Failure("boom");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), "boom");
  EXPECT_EQ(failed.Wrap("outer: ").message(), "outer: boom");
  // Wrapping success must not make a failure out of the prefix alone.
  EXPECT_TRUE(none.Wrap("outer: ").ok());
}

TEST(Error, ErrnoErrorUsesThePlatformMessage) {
  EXPECT_EQ(ErrnoError(EISDIR).message(), "Is a directory");
  EXPECT_EQ(ErrnoError("read x", ENOENT).message(), "read x: No such file or directory");
}

TEST(Error, KindsAreKeptBesideTheTextAndThroughWraps) {
  EXPECT_EQ(Error().kind(), ErrorKind::kNone);
  EXPECT_EQ(Error::Failure("boom").kind(), ErrorKind::kFailed);
  EXPECT_EQ(Error::Failure(ErrorKind::kNone, "boom").kind(), ErrorKind::kFailed);
  const Error range = Error::Failure(ErrorKind::kOutOfRange, "value out of range");
  EXPECT_TRUE(range.Is(ErrorKind::kOutOfRange));
  // A kind given directly brings no errno value with it: kOutOfRange does not imply ERANGE.
  EXPECT_EQ(range.errno_value(), 0);
  const Error wrapped = ErrnoError("read x", ETIMEDOUT).Wrap("fetch: ");
  EXPECT_EQ(wrapped.kind(), ErrorKind::kTimedOut);
  EXPECT_EQ(wrapped.errno_value(), ETIMEDOUT);
  // Each layer puts its text in front: ErrnoError gives "read x: Connection timed out", and Wrap
  // then adds "fetch: ".
  EXPECT_EQ(wrapped.message(), "fetch: read x: Connection timed out");
  // The text never decides the kind: a text that speaks of a time-out is no time-out.
  EXPECT_EQ(Error::Failure("timeout").kind(), ErrorKind::kFailed);
  // EISDIR and ECONNRESET have no case of their own in the mapping, so they exercise its default,
  // kSystem.
  const struct {
    int errno_value;
    ErrorKind kind;
  } cases[] = {
      {ENOENT, ErrorKind::kNotFound},     {EMFILE, ErrorKind::kNoResources},
      {ENFILE, ErrorKind::kNoResources},  {ENOMEM, ErrorKind::kNoResources},
      {ECANCELED, ErrorKind::kCancelled}, {EBUSY, ErrorKind::kBusy},
      {ERANGE, ErrorKind::kOutOfRange},   {EINVAL, ErrorKind::kInvalid},
      {ENOSYS, ErrorKind::kUnsupported},  {EISDIR, ErrorKind::kSystem},
      {ECONNRESET, ErrorKind::kSystem},
  };
  for (const auto& c : cases) {
    // The streamed message names the failing row, since the loop shares one expectation among
    // them.
    EXPECT_EQ(ErrnoError(c.errno_value).kind(), c.kind) << ErrnoMessage(c.errno_value);
    EXPECT_EQ(ErrnoError(c.errno_value).errno_value(), c.errno_value);
  }
  EXPECT_EQ(ErrorKindName(ErrorKind::kTimedOut), "timed out");
}

TEST(Result, HoldsAValueOrAnError) {
  Result<int> good(7);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad(Error::Failure("no"));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "no");
}

}  // namespace
}  // namespace kv
