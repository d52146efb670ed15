// Linux: the window isn't part of this build yet, so starting it fails and
// the program takes its fatal path.
#include "shell/window.h"

namespace solvane::shell {

Status Run(app::App& /*app*/, int /*argc*/, char** /*argv*/) {
  return Fail("the desktop window is not available in this build; use solvane-get");
}

}  // namespace solvane::shell
