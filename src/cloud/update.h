// Update offers: the signing text, verification, the installer download and
// the updates folder. The order that keeps users safe is the caller's:
// Download (which runs Verify, then checks size and SHA-256) and only then
// startDetached on the path it returned.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cloud/check.h"

namespace solvane::cloud {

// Wrapped by every refusal of an offer or of a downloaded file:
// "the update failed its security check: <detail>".
inline constexpr ErrorTag kUpdateRejected{"the update failed its security check"};

// A file-system operation on one path failed (creating the updates folder,
// the partial file's open, write or close, starting the installer). A failed
// rename of the finished file is not one: it counts as a failed download.
struct PathError : ErrorDetail {
  PathError(std::string o, std::string p, int c) : op(std::move(o)), path(std::move(p)), code(c) {}
  std::string op;
  std::string path;
  int code;
};

// The exact bytes the offer's signature covers, no line feed after the last line.
//   first form:  "solvane-update-v1\n<version>\n<sha256>\n<size>\n<url>"
//   second form: "solvane-update-v2\n<version>\n<sha256>\n<size>\n<url>\n<true|false>\n<expiresAt>"
// (the second adds `mandatory` and the expiry time, both as sent).
std::string SigningText(const Update& u, Update::Form form);

// Compares two versions "N.N.N" (one to four digits each) as numbers:
// negative, zero or positive as a is older than, the same as or newer than b.
// A pre-release suffix ("1.4.0-rc1", "1.4.0-dev") counts as older than the
// same numbers without one, and two suffixes on the same numbers as the same
// version. Anything else is malformed: no answer, and callers refuse.
std::optional<int> CompareVersions(std::string_view a, std::string_view b);

// True when the file exists, its size equals u.Size and its SHA-256 equals
// u.SHA256 without regard to letter case. A link or anything but a regular
// file never matches (and is not waited on).
bool fileMatches(const std::filesystem::path& path, const Update& u);

// The same for a file already open (a POSIX descriptor, read from its start
// without moving its offset), and as a check: none, or the rejection "file
// doesn't match". Used to start exactly the bytes that were checked.
bool openedFileMatches(int fd, const Update& u);
Status verifyOpenedInstaller(int fd, const Update& u);

// <user cache folder>/SolvaneDownloader/updates; without a cache folder,
// <temporary folder>/SolvaneDownloader-<user id>/updates (updatesDirIn).
std::filesystem::path updatesDir();
std::filesystem::path updatesDirIn(const std::optional<std::filesystem::path>& cacheDir,
                                   const std::filesystem::path& tempDir, unsigned uid);

// Creates the folder (and missing parents) closed to other users, and checks
// that it is ours and that only we or the system can change the folders above
// it (shared ones only with the sticky bit). A folder of ours open to others
// is closed; anything else is a PathError.
Status makePrivateFolder(const std::filesystem::path& folder);

// The installer's file name for a version: "SolvaneDownloader-Setup-<version>.exe".
std::string installerName(std::string_view version);

}  // namespace solvane::cloud
