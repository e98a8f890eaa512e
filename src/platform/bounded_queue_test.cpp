#include "platform/bounded_queue.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vrn {
namespace {

TEST(BoundedQueue, KeepsOrderAcrossThreadsWithBackPressure) {
  BoundedQueue<int> q(8);
  auto ctx = Context::make();
  std::jthread producer([&] {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(q.push(i, *ctx));
    q.close();
  });
  std::vector<int> got;
  while (auto v = q.pop(*ctx)) {
    EXPECT_LE(q.size(), 8u);
    got.push_back(*v);
  }
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
}

TEST(BoundedQueue, CloseDrainsThenEndsAndRefusesPushes) {
  BoundedQueue<std::string> q(2);
  auto ctx = Context::make();
  ASSERT_TRUE(q.push("a", *ctx));
  q.close();
  EXPECT_FALSE(q.push("b", *ctx));
  EXPECT_EQ(q.pop(*ctx), "a");
  EXPECT_EQ(q.pop(*ctx), std::nullopt);
  EXPECT_EQ(q.try_pop(), std::nullopt);
}

TEST(BoundedQueue, BlockedCallsEndOnCancel) {
  BoundedQueue<int> q(1);
  auto ctx = Context::make();
  ASSERT_TRUE(q.push(1, *ctx));
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ctx->cancel();
  });
  EXPECT_FALSE(q.push(2, *ctx));  // full: waits until cancelled
  BoundedQueue<int> empty(1);
  EXPECT_EQ(empty.pop(*ctx), std::nullopt);
}

}  // namespace
}  // namespace vrn
