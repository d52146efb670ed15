// One invocation of solvane-get after its flags are read: scan, then list or
// download, reporting on standard output and returning the exit code.
#pragma once

#include "cli/options.h"
#include "cli/terminal.h"

namespace solvane::cli {

int Run(const Args& args, Signals& signals);

}  // namespace solvane::cli
