// Keep-awake: stops the computer from going to sleep while downloads run.
// Keep takes it and Release gives it back; there is no counting, so Keep,
// Keep, Release leaves it released. Each hold runs on a task of its own,
// which takes the system's sleep lock on its own thread and gives it back on
// that same thread when released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace solvane::power {

// Takes keep-awake unless it is held already. Returns at once.
void Keep();
// Gives keep-awake back; nothing when it isn't held. Returns at once.
void Release();
// Whether keep-awake is held.
bool Held();

// What one hold does to the system. Take and Give run on the hold's task
// thread, in that order; their results are ignored.
class Inhibitor {
 public:
  virtual ~Inhibitor() = default;
  virtual void Take() = 0;
  virtual void Give() = 0;
};

// The system's: Linux takes a logind "sleep" inhibitor lock over the system
// bus and holds its descriptor; without a system bus it does nothing.
std::unique_ptr<Inhibitor> SystemInhibitor();

namespace testing {
// Replaces the inhibitor made for each hold (empty: the system's).
void SetInhibitorFactory(std::function<std::unique_ptr<Inhibitor>()> make);
// Hold tasks started since the process began.
uint64_t TasksStarted();
}  // namespace testing

}  // namespace solvane::power
