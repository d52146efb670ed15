// Small file-system operations with errors as values. Failures read
// "<op> <path>: <reason>" (for example "open /x/settings.json: permission
// denied") and carry the operating system's error code as a SysError detail,
// so callers can tell a full disk or a refused access from other failures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace solvane {

// The OS error code of a failed file operation (an errno value on Linux).
struct SysError : ErrorDetail {
  SysError(int c, std::string o, std::string p) : code(c), op(std::move(o)), path(std::move(p)) {}
  int code;
  std::string op;    // "open", "write", "rename", ...
  std::string path;  // the path the operation was given
};

// A file is larger than the caller's limit (ReadFile).
inline constexpr ErrorTag kFileTooLarge{"file too large"};
// A path names a FIFO, device or socket where a file was expected (ReadFile).
inline constexpr ErrorTag kNotRegularFile{"not a regular file"};

// "<op> <path>: <text of code>" with a SysError detail.
Error MakeSysError(std::string_view op, const std::filesystem::path& path, int code);
// Classification of a SysError anywhere in err's chain.
bool IsNotExist(const Error& err);      // the path (or a folder on it) does not exist
bool IsDiskFull(const Error& err);      // no space left, or the user's disk quota is used up
bool IsAccessDenied(const Error& err);  // permission refused by the file system

// Writes bytes to path + ".tmp" (created with perm, subject to the umask; a
// left-over one is truncated and narrowed to perm), flushes it to disk, then
// renames it over path. Concurrent writers of one path, in this process or
// others, take turns through a lock on the temporary file. A failed write
// removes the temporary file; a failed rename leaves it behind and the old
// file untouched.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned perm = 0600);
// The same with the bytes made by `make` while the lock is held, so what it
// reads of the current file (to keep parts of it) can't change meanwhile.
Status WriteFileAtomic(const std::filesystem::path& path, const std::function<std::string()>& make,
                       unsigned perm = 0600);

// Creates path and any missing parents with perm (subject to the umask).
// Succeeds when path is already a folder; fails when it exists as a file.
Status MakeDirs(const std::filesystem::path& path, unsigned perm = 0755);

// The whole content of the regular file at path. A folder fails with EISDIR,
// anything else that isn't a file with kNotRegularFile, without blocking. A file longer than maxBytes is not
// returned: the error (tagged kFileTooLarge) names the limit.
Result<std::string> ReadFile(const std::filesystem::path& path, std::int64_t maxBytes);

// Removes a file (or an empty folder).
Status RemoveFile(const std::filesystem::path& path);
// Moves from over to, replacing a file already at to.
Status RenameFile(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace solvane
