// Desktop operations the application asks of the system: opening folders and
// web addresses with the user's default programs, showing a file in the file
// manager, and finding the running program's own file. None of them waits for
// the program it starts beyond a moment for the opener's verdict.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace solvane::platform {

// Whether path may be handed to the desktop's folder handler: an absolute path
// (so no address scheme, nothing relative, no leading "-" an opener could
// read as an option) naming a folder that exists. Nothing is created.
Status CheckFolderToOpen(const std::filesystem::path& path);

// Opens a folder with the desktop's default handler, only when
// CheckFolderToOpen allows it (the default handler of a file could run it).
// Linux: "xdg-open" in a session of its own. An error when the opener can't
// be started or says within a few seconds that it failed.
Status OpenPath(const std::filesystem::path& path);

// Opens a web address in the default browser (errors as for OpenPath). The
// caller decides which addresses are safe to open.
Status OpenURL(std::string_view url);

// Shows the file selected in the file manager. Linux: the file manager's
// ShowItems call on the session bus; without a session bus, or when no file
// manager answers, its folder is opened instead. Returns at once; the work
// happens on a thread of its own.
void RevealPath(const std::filesystem::path& path);

// The running program's file, symbolic links resolved.
Result<std::filesystem::path> ExecutablePath();

}  // namespace solvane::platform
