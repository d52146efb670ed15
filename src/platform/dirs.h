// The per-user folders the application keeps its files in.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace solvane::platform {

// The user's home folder: HOME when set, else the account's entry in the user
// database. An error when neither gives an absolute path.
Result<std::filesystem::path> HomeDir();

// The user configuration folder (Windows: roaming application data). Linux:
// XDG_CONFIG_HOME when it is an absolute path, else <home>/.config.
Result<std::filesystem::path> ConfigDir();

// The user cache folder (Windows: local application data). Linux:
// XDG_CACHE_HOME when absolute, else <home>/.cache.
Result<std::filesystem::path> CacheDir();

// Where per-user data that is neither configuration nor cache lives (the data
// protection key). Linux: XDG_DATA_HOME when absolute, else <home>/.local/share.
Result<std::filesystem::path> DataDir();

// The folder for temporary files: TMPDIR when absolute, else /tmp.
Result<std::filesystem::path> TempDir();

}  // namespace solvane::platform
