/*
 * Tests that Context cancellation goes down but not up and keeps the first reason, that deadlines
 * fire or start expired, that hooks run, deregister or run at once, and that waits wake across
 * threads.
 */
#include "platform/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace vrn {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenWithReasonButNotParent) {
  auto root = Context::Make();
  auto child = root->Child();
  auto grandchild = child->Child();
  child->Cancel();
  EXPECT_FALSE(root->Cancelled());
  EXPECT_TRUE(child->Cancelled());
  EXPECT_TRUE(grandchild->Cancelled());
  // The grandchild carries the reason given to its ancestor, passed down through each parent link.
  EXPECT_EQ(grandchild->Reason(), CancelReason::kCancelled);
  EXPECT_EQ(grandchild->Error().Message(), "operation cancelled");
  // A later cancel with another reason does not change the first one.
  child->Cancel(CancelReason::kDeadlineExceeded);
  EXPECT_EQ(child->Reason(), CancelReason::kCancelled);
}

TEST(Context, ChildOfCancelledParentStartsCancelled) {
  auto root = Context::Make();
  root->Cancel();
  // The child's parent link is registered on an already stopped token, so it runs as the child is
  // made.
  EXPECT_TRUE(root->Child()->Cancelled());
}

TEST(Context, DeadlineCancelsWithDeadlineExceededAndRunsHooks) {
  auto root = Context::Make();
  auto ctx = root->WithTimeout(20ms);
  std::atomic<bool> hook_ran{false};
  auto hook = ctx->OnCancel([&] { hook_ran = true; });
  // Returns false about 20 ms in, when the timer thread cancels ctx.
  EXPECT_FALSE(ctx->SleepFor(10s));  // woken by the deadline, not after 10 s
  EXPECT_TRUE(hook_ran);
  EXPECT_EQ(ctx->Reason(), CancelReason::kDeadlineExceeded);
  EXPECT_EQ(ctx->Error().Message(), "deadline exceeded");
  EXPECT_FALSE(root->Cancelled());
}

TEST(Context, PastDeadlineIsAlreadyCancelledAndChildInheritsEarlierDeadline) {
  auto root = Context::Make();
  EXPECT_TRUE(root->WithDeadline(Clock::now() - 1s)->Cancelled());
  auto outer = root->WithTimeout(1h);
  auto inner = outer->WithTimeout(2h);
  // The 2 h request loses to the inherited 1 h deadline.
  EXPECT_EQ(inner->Deadline(), outer->Deadline());
}

TEST(Context, HookOnCancelledContextRunsAtOnceAndDeregisteredHookNever) {
  auto ctx = Context::Make();
  int runs = 0;
  {
    // The hook dies at the end of this block, so the Cancel below does not run it.
    auto hook = ctx->OnCancel([&] { ++runs; });
  }
  ctx->Cancel();
  EXPECT_EQ(runs, 0);
  auto late = ctx->OnCancel([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto ctx = Context::Make();
  std::mutex mu;
  std::condition_variable_any cv;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(10ms);
    ctx->Cancel();
  });
  std::unique_lock lock(mu);
  // The predicate never holds, so Wait returns false only once the other thread cancels.
  EXPECT_FALSE(ctx->Wait(lock, cv, [] { return false; }));
  EXPECT_TRUE(ctx->Cancelled());
}

TEST(Context, SleepCompletesWhenNotCancelled) {
  EXPECT_TRUE(Context::Make()->SleepFor(1ms));
}

}  // namespace
}  // namespace vrn
