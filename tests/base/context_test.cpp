/*
 * Exercises a tree of contexts: a root that never ends, children that end by cancel or by
 * deadline, and the sleeps, waits and callbacks that react. An end passes from parent to child but
 * not back. Err tells the kind of end, while Cause carries the error handed to the cancel
 * function.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace solvane {
namespace {

using namespace std::chrono_literals;
constexpr ErrorTag kStalled{"stalled"};

TEST(Context, BackgroundNeverEnds) {
  auto ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err());
  EXPECT_FALSE(ctx.Deadline());
  EXPECT_TRUE(ctx.Sleep(1ms));
}

TEST(Context, CancelReachesChildrenWithCause) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  cancelParent(Error(kStalled));
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err()->Is(kCanceled));
  EXPECT_TRUE(grandchild.Cause()->Is(kStalled));
  cancelChild();  // later cancels change nothing
  EXPECT_TRUE(child.Cause()->Is(kStalled));
}

TEST(Context, ChildCancelLeavesParent) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Cause()->Is(kCanceled));
}

TEST(Context, DeadlineEndsSleepEarly) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto start = Clock::now();
  auto st = ctx.Sleep(10s);
  // The bound lies far above the 30 ms deadline and far below the 10 s sleep, so a slow machine
  // still passes.
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kDeadlineExceeded));
  EXPECT_TRUE(IsCancellation(st.error()));
}

TEST(Context, ChildKeepsEarlierParentDeadline) {
  auto [parent, c1] = WithTimeout(Context::Background(), 1s);
  auto [child, c2] = WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
}

TEST(Context, OnDoneRunsOnceAndUnregisters) {
  std::atomic<int> calls{0};
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto keep = ctx.OnDone([&] { ++calls; });
  {
    // The returned object holds the registration. It is destroyed with this block, before the
    // cancel, so its callback must not run; otherwise the count would be 101.
    auto dropped = ctx.OnDone([&] { calls += 100; });
  }
  cancel();
  cancel();
  EXPECT_EQ(calls.load(), 1);
  auto late = ctx.OnDone([&] { ++calls; });  // already done: runs at once
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable_any cv;
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  std::unique_lock lock(mu);
  // The predicate stays false and nothing notifies cv, so the other thread's cancel has to end
  // this wait.
  auto st = ctx.Wait(lock, cv, [] { return false; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kCanceled));
}

TEST(Context, WaitUntilTimesOut) {
  auto ctx = Context::Background();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto r = ctx.WaitUntil(lock, cv, Clock::now() + 10ms, [] { return false; });
  // Running out of time is a value, not an error: the result holds the predicate's false.
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace solvane
