// Starting a program detached from this process (its own session, not
// waited for). Used for the update installer only, and only with a path that
// Download returned: never start anything that hasn't passed Verify and the
// size and hash check.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "cloud/check.h"

namespace solvane::cloud {

// The installer's arguments for a silent update.
inline const std::vector<std::string> kInstallerArgs = {"/S", "/UPDATE"};

// Starts `path` with `arguments` as separate arguments and returns at once.
// The error (a PathError) when the program can't be started; a link, a FIFO
// or anything but a regular file of ours that others can't write is refused.
// The file is opened once and started from that descriptor, never looked up
// by its path again.
Status startDetached(const std::filesystem::path& path, const std::vector<std::string>& arguments);

// The same for an installer: its size and SHA-256 are checked against the
// offer again, through the very descriptor that is then started, so the
// bytes that run are the bytes checked. A mismatch is the rejection "file
// doesn't match" (kUpdateRejected), and nothing is started.
Status startDetached(const std::filesystem::path& path, const std::vector<std::string>& arguments,
                     const Update& verifiedOffer);

}  // namespace solvane::cloud
