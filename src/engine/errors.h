// How the engine classifies a failed attempt: retry or not, the sentence the
// user sees, and a short kind code for the statistics.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "gdrive/errors.h"

namespace solvane::engine {

inline constexpr ErrorTag errStalled{"connection stalled"};
inline constexpr ErrorTag errEndedEarly{"download ended early"};
// The server refused a range the part still needs.
inline constexpr ErrorTag errRangesRefused{"the server refused a range"};
// The file on the server is not the one a part was recorded for (or began
// with): the same tag the Drive client gives a range of another version.
inline constexpr const ErrorTag& errChanged = gdrive::errVersionChanged;
// The file changed again after it was fetched afresh in the same run.
inline constexpr ErrorTag errKeptChanging{"the file kept changing on the server"};
// Another download (another run of ours) holds the part.
inline constexpr ErrorTag errPartBusy{"another download is writing the file"};
struct PartBusy : ErrorDetail {
  explicit PartBusy(std::string p) : Path(std::move(p)) {}
  std::string Path;  // absolute path of the file being written
};
// The finished bytes don't have the MD5 that Drive listed for the file.
inline constexpr ErrorTag errChecksum{"checksum mismatch"};

// Marks a failure of a local disk operation during an attempt (folder, open,
// seek, write, close, move). The message stays the wrapped error's.
struct LocalErrorDetail : ErrorDetail {};
Error localError(const Error& err);

// A download folder that could not be created before a run.
struct FolderError : ErrorDetail {
  FolderError(std::string p, Error e) : Path(std::move(p)), Err(std::move(e)) {}
  std::string Path;  // relative to the download root
  Error Err;         // the system error
};
// "can't create folder <path>: <err>"
Error folderError(std::string relPath, const Error& err);

// Disk full on this system (the system codes are the file helpers' business).
bool isDiskFull(const Error& err);

// Local disk failures are final, except running out of descriptors.
bool retryable(const Error& err);
std::string errorText(const Error& err);
std::string ErrorKind(const Error& err);

}  // namespace solvane::engine
