/*
 * Runs callbacks at their due times on one shared background thread, started on first use. Adding
 * a timer puts its callback in a queue ordered by time and its id in an index; Timer holds that id
 * and uses it to cancel. One mutex guards both containers, which must change together.
 */
#include "base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace solvane {
namespace {

class TimerThread {
 public:
  static TimerThread& Get() {
    static TimerThread instance;
    return instance;
  }

  uint64_t Add(Clock::time_point t, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    // Ids start at 1, which leaves 0 free to mean "no timer" in Timer.
    const uint64_t id = ++nextID_;
    const auto it = queue_.emplace(Key{t, id}, std::move(fn)).first;
    index_.emplace(id, t);
    // The thread sleeps until the earliest timer; only a new earliest one
    // changes that (stall watches, one per transfer, are nearly always later).
    if (it == queue_.begin()) cv_.notify_one();
    return id;
  }

  bool Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    queue_.erase(Key{it->second, id});
    index_.erase(it);
    return true;
  }

  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;

 private:
  struct Key {
    Clock::time_point at;
    uint64_t id;
    // The id breaks ties, so timers due at the same moment stay separate entries and run in the
    // order they were added.
    bool operator<(const Key& o) const { return at != o.at ? at < o.at : id < o.id; }
  };

  TimerThread() : thread_([this](const std::stop_token& st) { Loop(st); }) {}
  ~TimerThread() {
    thread_.request_stop();
    {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
  }

  void Loop(const std::stop_token& st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock, st, [this] { return !queue_.empty(); });
        continue;
      }
      auto first = queue_.begin();
      if (first->first.at > Clock::now()) {
        const auto at = first->first.at;
        // at is copied because Remove may erase the entry during the wait.
        cv_.wait_until(lock, st, at, [this, at] { return !queue_.empty() && queue_.begin()->first.at < at; });
        continue;
      }
      auto fn = std::move(first->second);
      index_.erase(first->first.id);
      queue_.erase(first);
      // The entry has left both containers, so Stop now returns false and does not wait for fn.
      // Unlocking lets fn add or stop timers without deadlock.
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<Key, std::function<void()>> queue_;
  std::unordered_map<uint64_t, Clock::time_point> index_;
  uint64_t nextID_ = 0;
  // Declared last: the thread starts after the members it uses are built, and is joined before
  // they are destroyed.
  std::jthread thread_;
};

}  // namespace

Timer::Timer(Timer&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    Stop();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Timer::~Timer() { Stop(); }

bool Timer::Stop() {
  if (id_ == 0) return false;
  const bool removed = TimerThread::Get().Remove(id_);
  id_ = 0;
  return removed;
}

Timer AfterFunc(Clock::duration d, std::function<void()> fn) {
  return AtTime(Clock::now() + d, std::move(fn));
}

Timer AtTime(Clock::time_point t, std::function<void()> fn) {
  return Timer(TimerThread::Get().Add(t, std::move(fn)));
}

}  // namespace solvane
