// Linux: posix_spawn attributes for a program that must outlive us.
#pragma once

#include <spawn.h>

namespace solvane::platform {

// Initialises attr for a start in a session of its own (no signals meant for
// our group reach it), with no signal blocked and SIGPIPE, SIGINT, SIGTERM
// and SIGHUP back at their defaults. 0 or the error number; on success the
// caller destroys attr.
int InitDetachedSpawn(posix_spawnattr_t* attr);

// Adds to actions: every descriptor from `lowest` up is closed in the child,
// so a program we start holds only what it was given, never our lock files,
// sockets or downloads (a descriptor opened without close-on-exec by a
// library would otherwise live on in it). 0 or the error number.
int CloseFromInChild(posix_spawn_file_actions_t* actions, int lowest);

}  // namespace solvane::platform
