// The desktop window that hosts the page and binds the application to it.
#pragma once

#include "app/app.h"
#include "base/error.h"

namespace solvane::shell {

// Opens the window, runs it until the application quits, and calls the
// application's lifecycle hooks on the way. An error when no window could be
// started.
Status Run(app::App& app, int argc, char** argv);

}  // namespace solvane::shell
