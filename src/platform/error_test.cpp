#include "platform/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace vrn {
namespace {

struct Payload {
  int code;
};

TEST(Error, WrapKeepsTextAndPayloadVisibleThroughCauses) {
  Error inner = Error::with(Payload{7}, "inner failure");
  Error outer = Error::wrap("load config", Error::wrap("read file", inner));
  EXPECT_EQ(outer.message(), "load config: read file: inner failure");
  ASSERT_TRUE(is<Payload>(outer));
  EXPECT_EQ(as<Payload>(outer)->code, 7);
  EXPECT_EQ(outer.payload<Payload>(), nullptr);  // only the innermost carries it
  EXPECT_FALSE(is<Cancelled>(outer));
  EXPECT_EQ(Error::wrap("", inner).message(), "inner failure");
}

TEST(Error, FirstPayloadDownTheChainWins) {
  Error e = Error::wrap("", Error::with(Payload{1}, "a"));
  Error top = Error::with(Payload{2}, "b");
  EXPECT_EQ(as<Payload>(top)->code, 2);
  EXPECT_EQ(as<Payload>(e)->code, 1);
}

TEST(Error, SystemAndCancelledErrors) {
  Error s = system_error("open /x", ENOENT);
  EXPECT_EQ(s.message(), "open /x: No such file or directory");
  EXPECT_EQ(as<SystemError>(s)->code, ENOENT);
  EXPECT_EQ(cancelled_error(CancelReason::Cancelled).message(), "operation cancelled");
  EXPECT_EQ(as<Cancelled>(cancelled_error(CancelReason::DeadlineExceeded))->reason,
            CancelReason::DeadlineExceeded);
}

TEST(Error, ResultCarriesErrors) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return fail("bad");
    return 3;
  };
  EXPECT_EQ(f(true).value(), 3);
  EXPECT_EQ(f(false).error().message(), "bad");
}

}  // namespace
}  // namespace vrn
