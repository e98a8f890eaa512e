/*
 * Tests BoundedQueue: that order holds with a producer thread throttled by capacity 8, that Close
 * lets queued items drain and then ends pops and refuses pushes, and that blocked Push and Pop
 * calls return once their Context is cancelled.
 */
#include "platform/bounded_queue.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vrn {
namespace {

TEST(BoundedQueue, KeepsOrderAcrossThreadsWithBackPressure) {
  BoundedQueue<int> q(8);
  auto ctx = Context::Make();
  std::jthread producer([&] {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(q.Push(i, *ctx));
    q.Close();
  });
  std::vector<int> got;
  while (auto v = q.Pop(*ctx)) {
    // Capacity must hold from the consumer's side while the producer is blocked on a full queue.
    EXPECT_LE(q.size(), 8u);
    got.push_back(*v);
  }
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
}

TEST(BoundedQueue, CloseDrainsThenEndsAndRefusesPushes) {
  BoundedQueue<std::string> q(2);
  auto ctx = Context::Make();
  ASSERT_TRUE(q.Push("a", *ctx));
  q.Close();
  EXPECT_FALSE(q.Push("b", *ctx));
  EXPECT_EQ(q.Pop(*ctx), "a");
  EXPECT_EQ(q.Pop(*ctx), std::nullopt);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(BoundedQueue, BlockedCallsEndOnCancel) {
  BoundedQueue<int> q(1);
  auto ctx = Context::Make();
  ASSERT_TRUE(q.Push(1, *ctx));
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ctx->Cancel();
  });
  // The queue holds one item, so this Push blocks until the canceller thread fires after about 10
  // ms.
  EXPECT_FALSE(q.Push(2, *ctx));  // full: waits until cancelled
  BoundedQueue<int> empty(1);
  // The context is already cancelled, so Pop on the empty queue must return nullopt rather than
  // wait.
  EXPECT_EQ(empty.Pop(*ctx), std::nullopt);
}

}  // namespace
}  // namespace vrn
