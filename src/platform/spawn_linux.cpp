/*
 * Fills in the caller's posix_spawn attributes and file actions for a child detached from this
 * process's session, signal state and descriptors.
 */
#include "platform/spawn_linux.h"

#include <signal.h>

namespace solvane::platform {

int InitDetachedSpawn(posix_spawnattr_t* attr) {
  if (int rc = posix_spawnattr_init(attr); rc != 0) return rc;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(attr, &none);
  // Exec keeps ignored signals ignored, so these four are reset explicitly.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigdefault(attr, &defaults);
  posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  return 0;
}

int CloseFromInChild(posix_spawn_file_actions_t* actions, int lowest) {
  return posix_spawn_file_actions_addclosefrom_np(actions, lowest);
}

}  // namespace solvane::platform
