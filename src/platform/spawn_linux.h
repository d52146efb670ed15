// Linux: posix_spawn attributes for a program that must outlive us.
#pragma once

#include <spawn.h>

namespace solvane::platform {

// Initialises attr for a start in a session of its own (no signals meant for
// our group reach it), with no signal blocked and SIGPIPE, SIGINT, SIGTERM
// and SIGHUP back at their defaults. 0 or the error number; on success the
// caller destroys attr.
int InitDetachedSpawn(posix_spawnattr_t* attr);

}  // namespace solvane::platform
