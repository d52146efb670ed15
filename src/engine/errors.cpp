/*
 * Turns a failed attempt's error into a retry decision, a sentence for the user and a kind code.
 * The details and tags attached to the error steer the choice, so localError has to mark a disk
 * failure before retryable or classify sees it. Both take the first test that matches, which makes
 * their order part of the result.
 */
#include "engine/errors.h"

#include <memory>

#include <fmt/format.h>

#include "base/context.h"
#include "base/descriptors.h"
#include "base/files.h"
#include "engine/disk.h"
#include "gdrive/errors.h"

namespace solvane::engine {

Error localError(const Error& err) { return err.Attach(std::make_shared<LocalErrorDetail>()); }

Error folderError(std::string relPath, const Error& err) {
  // Formatted first, because relPath is moved from on the next line.
  auto msg = fmt::format("can't create folder {}: {}", relPath, err.message());
  return err.WrapAs(std::move(msg)).Attach(std::make_shared<FolderError>(std::move(relPath), err));
}

bool isDiskFull(const Error& err) { return IsDiskFull(err); }

bool retryable(const Error& err) {
  // Descriptors come free again as other files finish.
  if (err.As<LocalErrorDetail>() != nullptr && IsTooManyOpen(err)) return true;
  // Must follow the descriptor test: those errors carry the same mark and would end here as final.
  if (err.As<LocalErrorDetail>() != nullptr || err.Is(errInTheWay)) return false;
  // The file was already fetched twice from the start with the same outcome.
  if (err.Is(errChecksum)) return false;
  if (err.Is(errKeptChanging) || err.Is(errPartBusy)) return false;
  return gdrive::Retryable(err);
}

namespace {

struct Classified {
  std::string text;
  std::string kind;
};

// Text and kind are picked together, so errorText and ErrorKind describe one error alike.
Classified classify(const Error& err) {
  // An error that carries the local mark as well still gets the sentence naming the path, as this
  // test comes first.
  if (const auto* way = err.As<InTheWay>()) {
    return {
        fmt::format("Something on this computer is in the way: {}. Move it away and try again.", way->Path),
        "in_the_way"};
  }
  if (const auto* busy = err.As<PartBusy>()) {
    // Named by the file being made, not by its part.
    std::string_view path = busy->Path;
    // /d/a.zip.part is shown as /d/a.zip; a path without the ending stays whole.
    if (path.ends_with(".part")) path.remove_suffix(5);
    return {fmt::format("Another download is writing {}", path), "busy"};
  }
  if (err.As<LocalErrorDetail>() != nullptr) {
    if (IsDiskFull(err)) return {"Not enough disk space", "disk_full"};
    if (IsTooManyOpen(err)) {
      return {"Too many files are open on this computer. Close some programs and try again.",
              "too_many_open_files"};
    }
    if (IsAccessDenied(err)) {
      return {"No permission to save here. Choose another download folder.", "no_permission"};
    }
    return {"Couldn't save the file on this computer", "save_failed"};
  }
  if (err.Is(errChecksum)) {
    return {"The downloaded file didn't match Google's checksum. Try again later.", "checksum_mismatch"};
  }
  if (err.Is(errKeptChanging)) {
    return {"The file kept changing on Google Drive while it downloaded. Try again later.", "changed"};
  }
  if (err.Is(errStalled)) return {"The connection stopped responding", "stalled"};
  if (err.Is(errEndedEarly)) return {"The download was interrupted", "interrupted"};
  if (const auto* d = err.As<gdrive::DriveError>()) {
    return {d->Msg, std::string(gdrive::String(gdrive::KindOf(err)))};
  }
  // Whatever matched nothing above lands here, such as errRangesRefused without a Drive detail.
  return {"Network problem. Check your internet connection.", "network"};
}

}  // namespace

std::string errorText(const Error& err) { return classify(err).text; }

std::string ErrorKind(const Error& err) { return classify(err).kind; }

}  // namespace solvane::engine
