/*
 * Tests that wrapping builds the full text and keeps payloads reachable down the cause chain. Also
 * covers the system and cancellation helpers and Fail in Result.
 */
#include "platform/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace vrn {
namespace {

struct Payload {
  int code;
};

TEST(Error, WrapKeepsTextAndPayloadVisibleThroughCauses) {
  Error inner = Error::With(Payload{7}, "inner failure");
  Error outer = Error::Wrap("load config", Error::Wrap("read file", inner));
  EXPECT_EQ(outer.Message(), "load config: read file: inner failure");
  // Is finds the payload two causes down.
  ASSERT_TRUE(Is<Payload>(outer));
  EXPECT_EQ(As<Payload>(outer)->code, 7);
  EXPECT_EQ(outer.Payload<Payload>(), nullptr);  // only the innermost carries it
  EXPECT_FALSE(Is<Cancelled>(outer));
  EXPECT_EQ(Error::Wrap("", inner).Message(), "inner failure");
}

TEST(Error, FirstPayloadDownTheChainWins) {
  // e carries no payload itself, so As finds the one on its cause.
  Error e = Error::Wrap("", Error::With(Payload{1}, "a"));
  Error top = Error::With(Payload{2}, "b");
  EXPECT_EQ(As<Payload>(top)->code, 2);
  EXPECT_EQ(As<Payload>(e)->code, 1);
}

TEST(Error, SystemAndCancelledErrors) {
  Error s = MakeSystemError("open /x", ENOENT);
  // The text after the colon comes from strerror for ENOENT.
  EXPECT_EQ(s.Message(), "open /x: No such file or directory");
  EXPECT_EQ(As<SystemError>(s)->code, ENOENT);
  EXPECT_EQ(CancelledError(CancelReason::kCancelled).Message(), "operation cancelled");
  EXPECT_EQ(As<Cancelled>(CancelledError(CancelReason::kDeadlineExceeded))->reason,
            CancelReason::kDeadlineExceeded);
}

TEST(Error, ResultCarriesErrors) {
  auto f = [](bool ok) -> Result<int> {
    // Fail returns a tl::unexpected, which converts to a failed Result<int>.
    if (!ok) return Fail("bad");
    return 3;
  };
  EXPECT_EQ(f(true).value(), 3);
  EXPECT_EQ(f(false).error().Message(), "bad");
}

}  // namespace
}  // namespace vrn
