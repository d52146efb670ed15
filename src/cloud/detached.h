// Starting a program detached from this process (its own session, not
// waited for). Used for the update installer only, and only with a path that
// Download returned: never start anything that hasn't passed Verify and the
// size and hash check.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace solvane::cloud {

// The installer's arguments for a silent update.
inline const std::vector<std::string> kInstallerArgs = {"/S", "/UPDATE"};

// Starts `path` with `arguments` as separate arguments and returns at once.
// The error (a PathError) when the program can't be started.
Status startDetached(const std::filesystem::path& path, const std::vector<std::string>& arguments);

}  // namespace solvane::cloud
