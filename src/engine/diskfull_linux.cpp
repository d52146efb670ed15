/*
 * Sorts errno values; a used-up quota (EDQUOT) counts as a full disk.
 */
#include <cerrno>

#include "engine/errors.h"

namespace solvane::engine {

bool isDiskFullCode(int code) { return code == ENOSPC || code == EDQUOT; }

bool isPermissionCode(int code) { return code == EACCES || code == EPERM; }

}  // namespace solvane::engine
