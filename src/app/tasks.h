// Threads that the application starts and waits for when it goes away.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/context.h"

namespace solvane::app {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // Runs fn(ctx) on a thread of its own.
  void Go(const Context& ctx, std::function<void(const Context&)> fn);
  // Returns once every task started so far has ended.
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;  // guarded by mu_
};

}  // namespace solvane::app
