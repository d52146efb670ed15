/*
 * Implements contexts as handles to a shared State, where cancelling records the error and then
 * requests a stop that wakes sleepers and runs callbacks. A child registers such a callback on its
 * parent, so cancellation travels down the tree but never up. Deadlines are timers that cancel the
 * same way. Background has no State, and each method handles that null.
 */
#include "base/context.h"

namespace solvane {

struct Context::State {
  std::stop_source source;
  std::mutex mu;
  std::optional<Error> err;    // guarded by mu
  std::optional<Error> cause;  // guarded by mu
  std::optional<Clock::time_point> deadline;
  Context::Registration parentLink;  // set once at creation
  Timer deadlineTimer;               // set once at creation

  // The first call wins and later ones change nothing. The error is stored before the stop is
  // requested, so whoever sees Done() also finds Err() set. Without a cause of its own, the error
  // doubles as the cause.
  void Cancel(const Error& e, const std::optional<Error>& c) {
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = e;
      cause = c ? c : std::optional<Error>(e);
    }
    source.request_stop();  // runs registered callbacks, outside our lock
  }
};

bool IsCancellation(const Error& e) { return e.Is(kCanceled) || e.Is(kDeadlineExceeded); }

Context Context::Background() { return Context(nullptr); }

bool Context::Done() const { return state_ && state_->source.stop_requested(); }

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Error> Context::Cause() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

std::optional<Clock::time_point> Context::Deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

std::stop_token Context::Token() const { return state_ ? state_->source.get_token() : std::stop_token(); }

Context::Registration Context::OnDone(std::function<void()> fn) const {
  if (!state_) return nullptr;
  return std::make_unique<std::stop_callback<std::function<void()>>>(state_->source.get_token(),
                                                                     std::move(fn));
}

Status Context::Sleep(Clock::duration d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return Ok();
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is always false, so only the time limit or a stop request ends the wait.
  cv.wait_for(lock, Token(), d, [] { return false; });
  if (Done()) return Fail(*Err());
  return Ok();
}

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(Error(kCanceled), std::nullopt);
}

void CancelFunc::operator()(const Error& cause) const {
  if (state_) state_->Cancel(Error(kCanceled), cause);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  if (parent.state_) {
    s->deadline = parent.state_->deadline;
    // The child owns the registration and the registration owns this callback; a strong pointer
    // here would form a cycle and keep the child alive forever.
    std::weak_ptr<Context::State> weak = s;
    auto parentState = parent.state_;
    // Registered before anyone else sees the child, so no lock is needed.
    s->parentLink = parent.OnDone([weak, parentState] {
      auto child = weak.lock();
      if (!child) return;
      std::optional<Error> err;
      std::optional<Error> cause;
      {
        std::lock_guard lock(parentState->mu);
        err = parentState->err;
        cause = parentState->cause;
      }
      child->Cancel(err ? *err : Error(kCanceled), cause);
    });
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point at) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& s = ctx.state_;
  // A child cannot outlive its parent's deadline: with 5 seconds left on the parent, asking for 10
  // keeps the 5 and needs no timer.
  if (s->deadline && *s->deadline <= at) return {ctx, cancel};
  s->deadline = at;
  std::weak_ptr<Context::State> weak = s;
  // The weak pointer keeps a pending timer from holding the state alive.
  s->deadlineTimer = AtTime(at, [weak] {
    if (auto st = weak.lock()) st->Cancel(Error(kDeadlineExceeded), std::nullopt);
  });
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

}  // namespace solvane
