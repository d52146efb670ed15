// A token bucket (one token per byte) with cancellable waits. Waits reserve
// their tokens up front and sleep until the reservation is due, so concurrent
// waiters are served in arrival order at the configured rate.
#pragma once

#include <cstdint>
#include <limits>
#include <mutex>

#include "base/context.h"

namespace solvane::engine {

class TokenBucket {
 public:
  static constexpr double kInf = std::numeric_limits<double>::max();

  TokenBucket(double rate, int64_t burst);

  // Blocks until n tokens can be taken, then takes them. Fails at once when n
  // exceeds the burst (with a finite rate), and early when ctx ends; tokens
  // of a cancelled wait are given back.
  solvane::Status WaitN(const Context& ctx, int64_t n);

  [[nodiscard]] double Rate() const;
  [[nodiscard]] int64_t Burst() const;
  // Both apply to waits that begin afterwards.
  void SetRate(double rate);
  void SetBurst(int64_t burst);

 private:
  void advanceLocked(Clock::time_point now);

  mutable std::mutex mu_;
  double rate_;
  int64_t burst_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace solvane::engine
