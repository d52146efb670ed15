// Keep-awake: stops the computer from going to sleep while downloads run.
// Keep takes it and Release gives it back; there is no counting, so Keep,
// Keep, Release leaves it released. Each hold runs on a task of its own,
// which takes the system's hold on its own thread and gives it back on that
// same thread when released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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

// One way of keeping the computer awake: takes its hold and answers how to
// give it back, or an empty function when this way isn't there or refused.
using Way = std::function<std::function<void()>()>;

// The ways, tried in this order until one holds. None of them refuses a
// suspend the user asks for: the setting means "don't fall asleep on your own
// while downloading".
struct Ways {
  Way portal;          // the XDG desktop portal's Inhibit (suspend and idle), session bus
  Way sessionManager;  // the desktop's session manager (org.gnome.SessionManager), session bus
  Way logind;          // logind: "idle" blocked, "sleep" delayed, system bus
};

// An inhibitor that takes the first way that holds and gives back that one.
// chosen (may be null) is set to "portal", "session-manager", "logind" or
// "" when none held.
std::unique_ptr<Inhibitor> FirstOf(Ways ways, std::shared_ptr<std::string> chosen = nullptr);

// The system's: FirstOf the desktop's real ways; without any bus it does
// nothing.
std::unique_ptr<Inhibitor> SystemInhibitor();

namespace testing {
// Replaces the inhibitor made for each hold (empty: the system's).
void SetInhibitorFactory(std::function<std::unique_ptr<Inhibitor>()> make);
// Hold tasks started since the process began.
uint64_t TasksStarted();
}  // namespace testing

}  // namespace solvane::power
