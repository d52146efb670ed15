#include "engine/limiter.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace solvane::engine {
namespace {

using namespace std::chrono_literals;

TEST(Limiter, ChunkFollowsLimit) {
  struct Case {
    int64_t bps;
    int64_t chunk;
  };
  const Case cases[] = {
      {0, 262144},       {-1, 262144},      {100000, 16384},   {131072, 16384},
      {1048576, 131072}, {2097152, 262144}, {4194304, 262144},
  };
  Limiter l(0);
  for (const auto& c : cases) {
    l.Set(c.bps);
    EXPECT_EQ(l.Chunk(), c.chunk) << c.bps;
  }
}

TEST(Limiter, UnlimitedNeverWaits) {
  Limiter l(0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();  // not even a cancelled context is looked at
  EXPECT_TRUE(l.Wait(ctx, int64_t{1} << 40));
}

TEST(Limiter, WaitLargerThanBurstIsSplit) {
  // A bucket refuses single waits above its burst; the limiter must split them.
  TokenBucket bucket(1048576, 131072);
  EXPECT_FALSE(bucket.WaitN(Context::Background(), 300000));
  Limiter l(1048576);
  EXPECT_TRUE(l.Wait(Context::Background(), 300000));
}

TEST(Limiter, CancelEndsWait) {
  Limiter l(16384);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto waiter = std::async(std::launch::async, [&, c = ctx] { return l.Wait(c, 10 * 1024 * 1024); });
  std::this_thread::sleep_for(50ms);
  cancel();
  auto st = waiter.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kCanceled));
}

TEST(Limiter, SwitchToUnlimitedReleasesWaiters) {
  // 10 MiB at 16 KiB/s would take ten minutes; going unlimited must end it
  // after the piece in progress.
  Limiter l(16384);
  auto waiter =
      std::async(std::launch::async, [&] { return l.Wait(Context::Background(), 10 * 1024 * 1024); });
  std::this_thread::sleep_for(50ms);
  l.Set(0);
  EXPECT_TRUE(waiter.get());
}

}  // namespace
}  // namespace solvane::engine
