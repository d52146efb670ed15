// Cancellation and deadlines for every blocking call. A Context is a cheap
// handle; children are cancelled with their parent; a cancel may carry a cause
// (for example the engine's "stalled") that callers read back with Cause().
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/error.h"
#include "base/timer.h"

namespace solvane {

inline constexpr ErrorTag kCanceled{"context canceled"};
inline constexpr ErrorTag kDeadlineExceeded{"context deadline exceeded"};

// True for the two errors a context reports when it ends.
bool IsCancellation(const Error& e);

class CancelFunc;

class Context {
 public:
  // The root: never cancelled, no deadline.
  static Context Background();

  [[nodiscard]] bool Done() const;
  // kCanceled or kDeadlineExceeded once done, else nullopt.
  [[nodiscard]] std::optional<Error> Err() const;
  // The cause given to the cancel (inherited from the parent), or Err() when none was given.
  [[nodiscard]] std::optional<Error> Cause() const;
  [[nodiscard]] std::optional<Clock::time_point> Deadline() const;

  // A token that is stop-requested when the context ends; works with
  // std::condition_variable_any and std::stop_callback.
  [[nodiscard]] std::stop_token Token() const;

  // Runs fn once when the context ends (at once, on this thread, if it already
  // has). Destroying the registration unregisters fn and waits for it if it is
  // running on another thread. fn must not take locks held by the canceller.
  using Registration = std::unique_ptr<std::stop_callback<std::function<void()>>>;
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // Sleeps for d; returns Err() early when the context ends first.
  [[nodiscard]] Status Sleep(Clock::duration d) const;

  // Waits on cv until pred() holds; Err() when the context ends first.
  template <class Lock, class Pred>
  Status Wait(Lock& lock, std::condition_variable_any& cv, Pred pred) const {
    if (cv.wait(lock, Token(), pred)) return Ok();
    if (pred()) return Ok();
    return Fail(*Err());
  }

  // As Wait, with a time limit of its own: returns false on time-out.
  template <class Lock, class Pred>
  Result<bool> WaitUntil(Lock& lock, std::condition_variable_any& cv, Clock::time_point until,
                         Pred pred) const {
    if (cv.wait_until(lock, Token(), until, pred)) return true;
    if (Done()) return Fail(*Err());
    return false;
  }

  struct State;

 private:
  friend class CancelFunc;
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point at);
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;  // null for Background
};

// Cancels its context (idempotent). The first cancel decides Err and Cause.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  void operator()(const Error& cause) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point at);
  explicit CancelFunc(std::shared_ptr<Context::State> s) : state_(std::move(s)) {}
  std::shared_ptr<Context::State> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point at);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d);

}  // namespace solvane
