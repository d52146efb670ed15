// Measures the shared speed limiter: four transfers read chunks as fast as the
// limiter lets them; the aggregate rate over 10 s must stay within 3 % of the
// limit, and a lowered limit must take effect within one chunk per transfer.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "engine/limiter.h"

using namespace std::chrono_literals;
using solvane::Clock;
using solvane::Context;
using solvane::engine::Limiter;

namespace {

constexpr int kTransfers = 4;

struct Run {
  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> maxChunk{0};
};

void transfer(Limiter& l, const Context& ctx, Run& run) {
  while (!ctx.Done()) {
    const int64_t n = l.Chunk();
    if (!l.Wait(ctx, n)) return;
    run.bytes += n;
  }
}

double measureRate(int64_t limit, Clock::duration span) {
  Limiter l(limit);
  Run run;
  auto [ctx, cancel] = solvane::WithCancel(Context::Background());
  std::vector<std::jthread> threads;
  for (int i = 0; i < kTransfers; ++i) threads.emplace_back([&, c = ctx] { transfer(l, c, run); });
  // Let the initial burst drain before measuring the steady rate.
  std::this_thread::sleep_for(500ms);
  const int64_t b0 = run.bytes;
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(span);
  const int64_t b1 = run.bytes;
  const auto t1 = Clock::now();
  cancel();
  threads.clear();
  return static_cast<double>(b1 - b0) / std::chrono::duration<double>(t1 - t0).count();
}

}  // namespace

int main() {
  bool ok = true;
  for (int64_t limit : {int64_t{1} << 20, int64_t{20} << 20}) {
    const double rate = measureRate(limit, 10s);
    const double ratio = rate / static_cast<double>(limit);
    const bool pass = ratio > 0.97 && ratio < 1.03;
    ok = ok && pass;
    std::printf("limit %lld B/s: measured %.0f B/s, ratio %.4f (target 0.97..1.03) %s\n",
                static_cast<long long>(limit), rate, ratio, pass ? "PASS" : "FAIL");
  }

  // Lowering 20 MiB/s to 1 MiB/s: over the next 2 s at most the new rate plus
  // one old chunk per transfer and one new burst may pass.
  {
    Limiter l(int64_t{20} << 20);
    Run run;
    auto [ctx, cancel] = solvane::WithCancel(Context::Background());
    std::vector<std::jthread> threads;
    for (int i = 0; i < kTransfers; ++i) threads.emplace_back([&, c = ctx] { transfer(l, c, run); });
    std::this_thread::sleep_for(1s);
    const int64_t oldChunk = l.Chunk();
    l.Set(int64_t{1} << 20);
    const int64_t b0 = run.bytes;
    std::this_thread::sleep_for(2s);
    const int64_t passed = run.bytes - b0;
    cancel();
    threads.clear();
    const int64_t allowed = 2 * (int64_t{1} << 20) + kTransfers * oldChunk + l.Chunk();
    const bool pass = passed <= allowed;
    ok = ok && pass;
    std::printf("lowered limit: %lld bytes in 2 s after lowering, allowed %lld, ratio %.3f %s\n",
                static_cast<long long>(passed), static_cast<long long>(allowed),
                static_cast<double>(passed) / static_cast<double>(allowed), pass ? "PASS" : "FAIL");
  }
  std::printf("%s\n", ok ? "limiter benchmark: PASS" : "limiter benchmark: FAIL");
  return 0;
}
