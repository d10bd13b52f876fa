/*
 * Pins down how errors are wrapped, compared and queried, and how a Result holds either a value or
 * an error. The tests build short chains with Wrap and check what can still be found from the
 * outer end. Matching goes by identity, so equal text is not enough.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

const base::Error ErrFixed = base::Error::New("fixed failure");

TEST(Error, EmptyMeansNoError) {
  base::Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(base::errorText(none), "<nil>");
  EXPECT_EQ(base::errorText(ErrFixed), "fixed failure");
}

TEST(Error, FixedErrorsAreFoundByIdentityThroughTheChain) {
  base::Error inner = base::Error::Wrap("agent login: fixed failure", ErrFixed);
  base::Error outer = base::Error::Wrap("outer: agent login: fixed failure", inner);
  EXPECT_TRUE(base::is(outer, ErrFixed));
  EXPECT_TRUE(base::is(outer, inner));
  // Same text, different identity: not the fixed error.
  base::Error lookalike = base::Error::New("fixed failure");
  EXPECT_FALSE(base::is(lookalike, ErrFixed));
  EXPECT_FALSE(base::is(base::Error::Wrap("x", lookalike), ErrFixed));
  // cause() steps down one link at a time, while is() searches the whole chain; the innermost
  // error has an empty cause.
  EXPECT_EQ(outer.cause(), inner);
  EXPECT_EQ(inner.cause(), ErrFixed);
  EXPECT_FALSE(ErrFixed.cause());
}

TEST(Error, PlatformCodesSurviveWrapping) {
  base::Error e = base::Error::Path("open", "/nope/master.json", ENOENT);
  // rfind from position 0 is a prefix test. The system's own wording follows the prefix and is
  // left unchecked, as it varies by platform.
  EXPECT_EQ(e.message().rfind("open /nope/master.json: ", 0), 0u) << e.message();
  base::Error wrapped = base::Error::Wrap("config: " + e.message(), e);
  EXPECT_TRUE(base::isNotFound(wrapped));
  EXPECT_EQ(base::sysCode(wrapped), ENOENT);
  EXPECT_FALSE(base::isNotFound(base::Error::Path("open", "x", EACCES)));
  // The wording alone carries no platform code, so it does not count as not found.
  EXPECT_FALSE(base::isNotFound(base::Error::New("no such file or directory")));
}

TEST(Error, DetailIsTypedAndBelongsToItsOwnError) {
  struct Refusal {
    int reason;
  };
  base::Error e = base::Error::WithDetail("refused: 4", ErrFixed, Refusal{4});
  EXPECT_EQ(e.message(), "refused: 4");
  EXPECT_TRUE(base::is(e, ErrFixed));
  // ASSERT ends the test on null, since the next check dereferences the pointer.
  ASSERT_NE(e.detail<Refusal>(), nullptr);
  EXPECT_EQ(e.detail<Refusal>()->reason, 4);
  EXPECT_EQ(e.detail<int>(), nullptr);                                  // another type
  EXPECT_EQ(base::Error::Wrap("outer", e).detail<Refusal>(), nullptr);  // not inherited
  EXPECT_EQ(base::Error().detail<Refusal>(), nullptr);
}

TEST(Result, HoldsValueOrError) {
  base::Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  // error() may be called on a good result too and gives an empty error.
  EXPECT_FALSE(good.error());
  base::Result<int> bad = ErrFixed;
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(base::is(bad.error(), ErrFixed));
}

}  // namespace
