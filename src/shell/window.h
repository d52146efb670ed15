// The desktop window that hosts the page and binds the application to it.
#pragma once

#include <chrono>

#include "app/app.h"
#include "base/error.h"

namespace solvane::shell {

// Takes the one-window lock (or hands the arguments over to the window that
// holds it), builds the application from `config`, opens the window, runs it
// until the application quits, and calls the application's lifecycle hooks on
// the way. The application is made only once the lock is held and goes before
// the lock is given up, so no other launch reads or writes its queue files
// meanwhile. Once the window has gone, everything left (page calls, the
// engine's stop, the queues) ends within kEndBudget: what overruns it is cut
// off with the process. An error when no window could be started.
Status Run(app::Config config, int argc, char** argv);

// Run's error when there is no display to open the window on (no graphical
// session, or one this process can't reach).
inline constexpr ErrorTag kNoDisplay{"no display to open the window on"};

// From the window's going to the process's end, at most.
inline constexpr std::chrono::milliseconds kEndBudget{4'750};

}  // namespace solvane::shell
