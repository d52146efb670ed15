/*
 * Keeps a token balance that is refilled from elapsed time only when a wait or a setting change
 * needs it. A wait may push the balance below zero, and that debt divided by the rate is how long
 * the caller sleeps, with the lock released.
 */
#include "engine/token_bucket.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace solvane::engine {

TokenBucket::TokenBucket(double rate, int64_t burst)
    : rate_(rate), burst_(burst), tokens_(static_cast<double>(burst)), last_(Clock::now()) {}

// The caller must hold mu_.
void TokenBucket::advanceLocked(Clock::time_point now) {
  if (now <= last_) return;
  if (rate_ >= kInf) {
    tokens_ = static_cast<double>(burst_);
  } else {
    const double secs = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(static_cast<double>(burst_), tokens_ + secs * rate_);
  }
  last_ = now;
}

solvane::Status TokenBucket::WaitN(const Context& ctx, int64_t n) {
  if (n <= 0) return Ok();
  Clock::duration wait{};
  {
    std::lock_guard lock(mu_);
    if (rate_ >= kInf) return Ok();
    if (n > burst_) return Fail(fmt::format("rate: wait of {} exceeds the burst of {}", n, burst_));
    if (auto err = ctx.Err()) return Fail(*err);
    const auto now = Clock::now();
    advanceLocked(now);
    // With 50 tokens, a rate of 100 and n = 80, the balance becomes -30 and the wait 0.3 s; the
    // next caller starts from that debt.
    tokens_ -= static_cast<double>(n);
    if (tokens_ < 0) {
      wait = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-tokens_ / rate_));
    }
  }
  if (wait <= Clock::duration::zero()) return Ok();
  auto slept = ctx.Sleep(wait);
  if (!slept) {
    std::lock_guard lock(mu_);
    advanceLocked(Clock::now());
    // Refill went on during the sleep, so the refund is capped at the current burst.
    tokens_ = std::min(static_cast<double>(burst_), tokens_ + static_cast<double>(n));
    return slept;
  }
  return Ok();
}

double TokenBucket::Rate() const {
  std::lock_guard lock(mu_);
  return rate_;
}

int64_t TokenBucket::Burst() const {
  std::lock_guard lock(mu_);
  return burst_;
}

void TokenBucket::SetRate(double rate) {
  std::lock_guard lock(mu_);
  // Credits the time already passed at the old rate; otherwise the new one would apply to it too.
  advanceLocked(Clock::now());
  rate_ = rate;
}

void TokenBucket::SetBurst(int64_t burst) {
  std::lock_guard lock(mu_);
  advanceLocked(Clock::now());
  burst_ = burst;
  // Lowering the burst trims saved tokens at once; raising it adds none.
  tokens_ = std::min(tokens_, static_cast<double>(burst_));
}

}  // namespace solvane::engine
