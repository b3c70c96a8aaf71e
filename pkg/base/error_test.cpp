/*
 * Checks that an Error keeps its empty and failed states apart, also through wrapping, that errno
 * values become readable texts, and that a Result holds either a value or an Error.
 */
#include "pkg/base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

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
  EXPECT_TRUE(none.Wrap("outer: ").ok());
}

TEST(Error, ErrnoErrorUsesThePlatformMessage) {
  // The expected wording is glibc's, so these exact matches depend on the C library the test runs
  // with.
  EXPECT_EQ(ErrnoError(EISDIR).message(), "Is a directory");
  EXPECT_EQ(ErrnoError("read x", ENOENT).message(), "read x: No such file or directory");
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
