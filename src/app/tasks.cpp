#include "app/tasks.h"

#include <thread>
#include <utility>

namespace solvane::app {

void TaskGroup::Go(const Context& ctx, std::function<void(const Context&)> fn) {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  std::thread([this, ctx, fn = std::move(fn)] {
    fn(ctx);
    // The last touch of the group: Wait may return and the group go away
    // as soon as the lock is released.
    std::lock_guard lock(mu_);
    --running_;
    cv_.notify_all();
  }).detach();
}

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace solvane::app
