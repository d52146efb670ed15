// One background thread that runs short callbacks at given times: deadlines,
// stall watches and periodic tickers all share it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace solvane {

using Clock = std::chrono::steady_clock;

class Timer {
 public:
  Timer() = default;
  Timer(Timer&& other) noexcept;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();  // stops the timer

  // Prevents the callback from running; false when it already ran (or is running).
  bool Stop();

 private:
  friend Timer AfterFunc(Clock::duration, std::function<void()>);
  friend Timer AtTime(Clock::time_point, std::function<void()>);
  explicit Timer(uint64_t id) : id_(id) {}
  uint64_t id_ = 0;
};

// Runs fn on the timer thread after d (or at t). Callbacks must be short and
// must not block: they typically cancel a context or post a wake-up.
[[nodiscard]] Timer AfterFunc(Clock::duration d, std::function<void()> fn);
[[nodiscard]] Timer AtTime(Clock::time_point t, std::function<void()> fn);

}  // namespace solvane
