#include "power/power.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace solvane::power {
namespace {

// Fired once by Release; the hold's task waits on it.
struct StopSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;

  void fire() {
    std::lock_guard lock(mu);
    fired = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return fired; });
  }
};

std::mutex gMu;
std::shared_ptr<StopSignal> gStop;                  // guarded by gMu; set while held
std::function<std::unique_ptr<Inhibitor>()> gMake;  // guarded by gMu
uint64_t gTasks = 0;                                // guarded by gMu

}  // namespace

void Keep() {
  std::lock_guard lock(gMu);
  if (gStop) return;
  gStop = std::make_shared<StopSignal>();
  std::unique_ptr<Inhibitor> inhibitor = gMake ? gMake() : SystemInhibitor();
  ++gTasks;
  // The task owns its signal and inhibitor; a Keep right after a Release
  // starts a new task whose Take can't be undone by the old task's Give.
  std::thread([stop = gStop, inhibitor = std::move(inhibitor)] {
    if (inhibitor) inhibitor->Take();
    stop->wait();
    if (inhibitor) inhibitor->Give();
  }).detach();
}

void Release() {
  std::shared_ptr<StopSignal> stop;
  {
    std::lock_guard lock(gMu);
    stop = std::exchange(gStop, nullptr);
  }
  if (stop) stop->fire();
}

bool Held() {
  std::lock_guard lock(gMu);
  return gStop != nullptr;
}

namespace testing {

void SetInhibitorFactory(std::function<std::unique_ptr<Inhibitor>()> make) {
  std::lock_guard lock(gMu);
  gMake = std::move(make);
}

uint64_t TasksStarted() {
  std::lock_guard lock(gMu);
  return gTasks;
}

}  // namespace testing
}  // namespace solvane::power
