// Update offers: the signing text, verification, the installer download and
// the updates folder. The order that keeps users safe is the caller's:
// Download (which runs Verify, then checks size and SHA-256) and only then
// startDetached on the path it returned.
#pragma once

#include <filesystem>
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

// The exact bytes the offer's signature covers:
// "solvane-update-v1\n<version>\n<sha256>\n<size>\n<url>".
std::string SigningText(const Update& u);

// True when the file exists, its size equals u.Size and its SHA-256 equals
// u.SHA256 without regard to letter case.
bool fileMatches(const std::filesystem::path& path, const Update& u);

// <user cache folder>/SolvaneDownloader/updates, or the same inside the
// temporary folder when the cache folder can't be determined.
std::filesystem::path updatesDir();

// The installer's file name for a version: "SolvaneDownloader-Setup-<version>.exe".
std::string installerName(std::string_view version);

}  // namespace solvane::cloud
