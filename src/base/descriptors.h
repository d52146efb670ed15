// Open-file descriptors: the process's limit of them, and running out.
#pragma once

#include "base/error.h"

namespace solvane {

// Raises this process's soft limit of open files to its hard limit, once at
// start: downloads of many small files, each waiting for its sync, need more
// than the usual 1,024. Leaves the limit as it is where that fails.
void RaiseOpenFileLimit();

// err (anywhere in its chain) is a SysError saying that this process, or
// the system, has no descriptor left.
bool IsTooManyOpen(const Error& err);

}  // namespace solvane
