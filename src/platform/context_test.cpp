#include "platform/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace vrn {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenWithReasonButNotParent) {
  auto root = Context::make();
  auto child = root->child();
  auto grandchild = child->child();
  child->cancel();
  EXPECT_FALSE(root->cancelled());
  EXPECT_TRUE(child->cancelled());
  EXPECT_TRUE(grandchild->cancelled());
  EXPECT_EQ(grandchild->reason(), CancelReason::Cancelled);
  EXPECT_EQ(grandchild->error().message(), "operation cancelled");
  // A later cancel with another reason does not change the first one.
  child->cancel(CancelReason::DeadlineExceeded);
  EXPECT_EQ(child->reason(), CancelReason::Cancelled);
}

TEST(Context, ChildOfCancelledParentStartsCancelled) {
  auto root = Context::make();
  root->cancel();
  EXPECT_TRUE(root->child()->cancelled());
}

TEST(Context, DeadlineCancelsWithDeadlineExceededAndRunsHooks) {
  auto root = Context::make();
  auto ctx = root->with_timeout(20ms);
  std::atomic<bool> hook_ran{false};
  auto hook = ctx->on_cancel([&] { hook_ran = true; });
  EXPECT_FALSE(ctx->sleep_for(10s));  // woken by the deadline, not after 10 s
  EXPECT_TRUE(hook_ran);
  EXPECT_EQ(ctx->reason(), CancelReason::DeadlineExceeded);
  EXPECT_EQ(ctx->error().message(), "deadline exceeded");
  EXPECT_FALSE(root->cancelled());
}

TEST(Context, PastDeadlineIsAlreadyCancelledAndChildInheritsEarlierDeadline) {
  auto root = Context::make();
  EXPECT_TRUE(root->with_deadline(Clock::now() - 1s)->cancelled());
  auto outer = root->with_timeout(1h);
  auto inner = outer->with_timeout(2h);
  EXPECT_EQ(inner->deadline(), outer->deadline());
}

TEST(Context, HookOnCancelledContextRunsAtOnceAndDeregisteredHookNever) {
  auto ctx = Context::make();
  int runs = 0;
  {
    auto hook = ctx->on_cancel([&] { ++runs; });
  }
  ctx->cancel();
  EXPECT_EQ(runs, 0);
  auto late = ctx->on_cancel([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto ctx = Context::make();
  std::mutex mu;
  std::condition_variable_any cv;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(10ms);
    ctx->cancel();
  });
  std::unique_lock lock(mu);
  EXPECT_FALSE(ctx->wait(lock, cv, [] { return false; }));
  EXPECT_TRUE(ctx->cancelled());
}

TEST(Context, SleepCompletesWhenNotCancelled) {
  EXPECT_TRUE(Context::make()->sleep_for(1ms));
}

}  // namespace
}  // namespace vrn
